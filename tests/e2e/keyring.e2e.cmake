# The real companion with its pairing token in a real keyring: an unlocked gnome-keyring on a
# session bus of the test's own, and the tray's "Rotate Pairing Token" on a desktop of its own
# (Xvfb, trayer).
if(NUDGELET_PYTHON3 AND NUDGELET_DESKTOP AND NOT WIN32)
  nudgelet_e2e_test(e2e.keyring keyring_e2e.py $<TARGET_FILE:nudgelet-companion>
                    PROPERTIES TIMEOUT 180 SKIP_RETURN_CODE 77)
endif()
