# How the real companion ends on SIGTERM, SIGINT and SIGHUP, and when its X server goes away,
# each on an Xvfb of its own.
if(NUDGELET_PYTHON3 AND NUDGELET_DESKTOP AND NOT WIN32)
  nudgelet_e2e_test(e2e.orderly_end orderly_end_e2e.py $<TARGET_FILE:nudgelet-companion>
                    PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
endif()
