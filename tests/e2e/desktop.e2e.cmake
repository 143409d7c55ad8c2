# The real companion on a desktop of its own: Xvfb, the trayer tray host, xdotool as the desktop
# user, zbarimg and curl as the phone. Screenshots go to e2e-artefacts/desktop in the build folder.
if(WIN32)
  set(desktop_e2e_wine --wine ${NUDGELET_E2E_WINE_DIR}/desktop/prefix)
endif()
if(NUDGELET_PYTHON3 AND (NUDGELET_DESKTOP OR WIN32))
  nudgelet_e2e_test(e2e.desktop desktop_e2e.py $<TARGET_FILE:nudgelet-companion>
                    ${CMAKE_BINARY_DIR}/e2e-artefacts/desktop ${desktop_e2e_wine}
                    PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
  if(NOT WIN32)  # Qt's scale factor: a Linux desktop's placement
    nudgelet_e2e_test(e2e.desktop_scaling desktop_scaling_e2e.py $<TARGET_FILE:nudgelet-companion>
                      ${CMAKE_BINARY_DIR}/e2e-artefacts/desktop-scaling PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
  endif()
endif()
