# Wrong tokens from 200,000 source addresses against the real companion, in a network namespace
# that the test makes itself; skipped where namespaces cannot be made. Alone, so that its minute
# of lock-out is not spent waiting for the processor.
if(NUDGELET_PYTHON3 AND NUDGELET_DESKTOP AND NOT WIN32)
  nudgelet_e2e_test(e2e.address_spray address_spray_e2e.py $<TARGET_FILE:nudgelet-companion>
                    PROPERTIES TIMEOUT 180 SKIP_RETURN_CODE 77 RUN_SERIAL TRUE)
endif()
