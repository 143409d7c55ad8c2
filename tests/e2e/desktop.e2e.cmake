# The real companion on a desktop of its own: Xvfb, the trayer tray host, xdotool as the desktop
# user, zbarimg and curl as the phone. Screenshots go to e2e-artefacts/desktop in the build folder.
if(WIN32)
  set(desktop_e2e_wine --wine ${NUDGELET_E2E_WINE_DIR}/desktop/prefix)
endif()
if(NUDGELET_PYTHON3 AND (NUDGELET_DESKTOP OR WIN32))
  add_test(NAME e2e.desktop
           COMMAND ${NUDGELET_E2E_SANITIZED} ${NUDGELET_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/desktop_e2e.py
                   $<TARGET_FILE:nudgelet-companion> ${CMAKE_BINARY_DIR}/e2e-artefacts/desktop ${desktop_e2e_wine})
  set_tests_properties(e2e.desktop PROPERTIES LABELS "${NUDGELET_E2E_PROGRAM_LABELS}" TIMEOUT 300
                       SKIP_RETURN_CODE 77)
  if(NOT WIN32)  # Qt's scale factor: a Linux desktop's placement
    add_test(NAME e2e.desktop_scaling
             COMMAND ${NUDGELET_E2E_SANITIZED} ${NUDGELET_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/desktop_scaling_e2e.py
                     $<TARGET_FILE:nudgelet-companion> ${CMAKE_BINARY_DIR}/e2e-artefacts/desktop-scaling)
    set_tests_properties(e2e.desktop_scaling PROPERTIES LABELS "${NUDGELET_E2E_PROGRAM_LABELS}" TIMEOUT 300
                         SKIP_RETURN_CODE 77)
  endif()
endif()
