# The real companion while its configuration file is saved in place by hand, right before an
# approval and a tray save, and left damaged; in a network namespace of its own (the defaults a
# damaged file is reset to listen on fixed ports), on a desktop of its own (Xvfb, trayer).
if(NUDGELET_PYTHON3 AND NUDGELET_DESKTOP AND NOT WIN32)
  nudgelet_e2e_test(e2e.config_edits config_edits_e2e.py $<TARGET_FILE:nudgelet-companion>
                    PROPERTIES TIMEOUT 180 SKIP_RETURN_CODE 77)
endif()
