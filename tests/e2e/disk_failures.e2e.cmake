# The real companion with its data folder on a small tmpfs that fills up and then turns read-only,
# in mount and network namespaces that the test makes itself (as root), on a desktop of its own
# (Xvfb, trayer); the Windows program under wine64 in a prefix of its own. Skipped where the
# namespaces cannot be made.
if(WIN32)
  set(disk_failures_e2e_wine --wine ${NUDGELET_E2E_WINE_DIR}/disk_failures/prefix)
endif()
if(NUDGELET_PYTHON3 AND (NUDGELET_DESKTOP OR WIN32))
  add_test(NAME e2e.disk_failures
           COMMAND ${NUDGELET_E2E_SANITIZED} ${NUDGELET_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/disk_failures_e2e.py
                   $<TARGET_FILE:nudgelet-companion> ${disk_failures_e2e_wine})
  set_tests_properties(e2e.disk_failures PROPERTIES LABELS "${NUDGELET_E2E_PROGRAM_LABELS}" TIMEOUT 300
                       SKIP_RETURN_CODE 77)
endif()
