# The network details the real companion advertises in /v1/info and discovery, on interfaces that
# the test makes in a network namespace of its own; skipped where namespaces cannot be made.
if(NUDGELET_PYTHON3 AND NUDGELET_DESKTOP AND NOT WIN32)
  nudgelet_e2e_test(e2e.network_details network_details_e2e.py $<TARGET_FILE:nudgelet-companion>
                    PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
endif()
