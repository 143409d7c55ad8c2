# The real companion with its pairing token in a real keyring: an unlocked gnome-keyring on a
# session bus of the test's own, and the tray's "Rotate Pairing Token" on a desktop of its own
# (Xvfb, trayer).
if(NUDGELET_PYTHON3 AND NUDGELET_DESKTOP AND NOT WIN32)
  add_test(NAME e2e.keyring
           COMMAND ${NUDGELET_E2E_SANITIZED} ${NUDGELET_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/keyring_e2e.py
                   $<TARGET_FILE:nudgelet-companion>)
  set_tests_properties(e2e.keyring PROPERTIES LABELS "${NUDGELET_E2E_PROGRAM_LABELS}" TIMEOUT 180
                       SKIP_RETURN_CODE 77)
endif()
