# The Windows build's per-user installer (NSIS, installer/nudgelet.nsi), built with every Windows
# build, and its silent install and uninstall under wine64 on an X server of its own.
find_program(NUDGELET_MAKENSIS makensis)
if(WIN32 AND NUDGELET_MAKENSIS)
  set(setup ${CMAKE_BINARY_DIR}/Nudgelet-Companion-${PROJECT_VERSION}-Setup.exe)
  set(script ${PROJECT_SOURCE_DIR}/installer/nudgelet.nsi)
  add_custom_command(OUTPUT ${setup}
                     COMMAND ${NUDGELET_MAKENSIS} -V2 -WX -DVERSION=${PROJECT_VERSION}
                             -DEXE=$<TARGET_FILE:nudgelet-companion> -DICON=${NUDGELET_ICON} -DOUTFILE=${setup}
                             ${script}
                     DEPENDS nudgelet-companion ${script} ${NUDGELET_ICON}
                     COMMENT "Building the installer ${setup}")
  add_custom_target(nudgelet_installer ALL DEPENDS ${setup})
  if(NUDGELET_PYTHON3)
    nudgelet_e2e_test(e2e.installer installer_e2e.py ${setup} $<TARGET_FILE:nudgelet-companion>
                      ${NUDGELET_E2E_WINE_DIR}/installer/prefix PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
  endif()
endif()
