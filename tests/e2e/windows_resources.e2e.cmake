# The Windows executable's own resources (icon, version information, manifest), read from its file.
if(WIN32 AND NUDGELET_PYTHON3)
  nudgelet_e2e_test(e2e.windows_resources windows_resources_e2e.py $<TARGET_FILE:nudgelet-companion> ${PROJECT_VERSION}
                    PROPERTIES TIMEOUT 60)
endif()
