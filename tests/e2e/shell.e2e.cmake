# The executable's one-shot modes, run as a real process with a throw-away data folder (Linux;
# the Windows build's --prepare-install-config is checked by the desktop e2e).
if(NUDGELET_PYTHON3 AND NOT WIN32)
  nudgelet_e2e_test(e2e.shell_cli shell_cli_e2e.py $<TARGET_FILE:nudgelet-companion> PROPERTIES TIMEOUT 120)
endif()
