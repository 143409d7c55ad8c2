# The network details the real companion advertises in /v1/info and discovery, on interfaces that
# the test makes in a network namespace of its own; skipped where namespaces cannot be made.
if(NUDGELET_PYTHON3 AND NUDGELET_DESKTOP AND NOT WIN32)
  add_test(NAME e2e.network_details
           COMMAND ${NUDGELET_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/network_details_e2e.py
                   $<TARGET_FILE:nudgelet-companion>)
  set_tests_properties(e2e.network_details PROPERTIES LABELS e2e TIMEOUT 120 SKIP_RETURN_CODE 77)
endif()
