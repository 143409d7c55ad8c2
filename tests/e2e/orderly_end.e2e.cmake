# How the real companion ends on SIGTERM, SIGINT and SIGHUP, and when its X server goes away,
# each on an Xvfb of its own.
if(NUDGELET_PYTHON3 AND NUDGELET_DESKTOP AND NOT WIN32)
  add_test(NAME e2e.orderly_end
           COMMAND ${NUDGELET_E2E_SANITIZED} ${NUDGELET_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/orderly_end_e2e.py
                   $<TARGET_FILE:nudgelet-companion>)
  set_tests_properties(e2e.orderly_end PROPERTIES LABELS "${NUDGELET_E2E_PROGRAM_LABELS}" TIMEOUT 120 SKIP_RETURN_CODE 77)
endif()
