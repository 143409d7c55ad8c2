# The Windows executable's own resources (icon, version information, manifest), read from its file.
if(WIN32 AND NUDGELET_PYTHON3)
  add_test(NAME e2e.windows_resources
           COMMAND ${NUDGELET_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/windows_resources_e2e.py
                   $<TARGET_FILE:nudgelet-companion> ${PROJECT_VERSION})
  set_tests_properties(e2e.windows_resources PROPERTIES LABELS e2e TIMEOUT 60)
endif()
