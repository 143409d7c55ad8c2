# The executable's one-shot modes, run as a real process with a throw-away data folder (Linux;
# the Windows build's --prepare-install-config is checked by the desktop e2e).
if(NUDGELET_PYTHON3 AND NOT WIN32)
  add_test(NAME e2e.shell_cli COMMAND ${NUDGELET_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/shell_cli_e2e.py
           $<TARGET_FILE:nudgelet-companion>)
  set_tests_properties(e2e.shell_cli PROPERTIES LABELS e2e TIMEOUT 120)
endif()
