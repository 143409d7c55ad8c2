# The real companion while its configuration file is replaced by a FIFO and by a 64 GiB sparse
# file, in a network namespace that the test makes itself (the defaults it resets to listen on
# fixed ports); skipped where namespaces cannot be made.
if(NUDGELET_PYTHON3 AND NUDGELET_DESKTOP AND NOT WIN32)
  nudgelet_e2e_test(e2e.hostile_data hostile_data_e2e.py $<TARGET_FILE:nudgelet-companion>
                    PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
endif()
