# Wrong tokens from 200,000 source addresses against the real companion, in a network namespace
# that the test makes itself; skipped where namespaces cannot be made. Alone, so that its minute
# of lock-out is not spent waiting for the processor.
if(NUDGELET_PYTHON3 AND NUDGELET_DESKTOP AND NOT WIN32)
  add_test(NAME e2e.address_spray
           COMMAND ${NUDGELET_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/address_spray_e2e.py
                   $<TARGET_FILE:nudgelet-companion>)
  set_tests_properties(e2e.address_spray PROPERTIES LABELS e2e TIMEOUT 180 SKIP_RETURN_CODE 77 RUN_SERIAL TRUE)
endif()
