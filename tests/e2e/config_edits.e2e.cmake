# The real companion while its configuration file is saved in place by hand, right before an
# approval and a tray save, and left damaged; in a network namespace of its own (the defaults a
# damaged file is reset to listen on fixed ports), on a desktop of its own (Xvfb, trayer).
if(NUDGELET_PYTHON3 AND NUDGELET_DESKTOP AND NOT WIN32)
  nudgelet_e2e_test(e2e.config_edits config_edits_e2e.py $<TARGET_FILE:nudgelet-companion>
                    PROPERTIES TIMEOUT 180 SKIP_RETURN_CODE 77)
endif()
# The Windows program under Wine while its configuration file is saved twice within a second and
# held open without sharing by another program (nudgelet_hold_file), at start-up and while it runs.
if(NUDGELET_PYTHON3 AND WIN32)
  nudgelet_e2e_test(e2e.config_files_windows config_files_windows_e2e.py $<TARGET_FILE:nudgelet-companion>
                    $<TARGET_FILE:nudgelet_hold_file> ${NUDGELET_E2E_WINE_DIR}/config-files/prefix
                    PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
endif()
