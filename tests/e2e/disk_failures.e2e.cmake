# The real companion with its data folder on a small tmpfs that fills up and then turns read-only,
# in mount and network namespaces that the test makes itself (as root), on a desktop of its own
# (Xvfb, trayer); the Windows program under wine64 in a prefix of its own. Skipped where the
# namespaces cannot be made.
if(WIN32)
  set(disk_failures_e2e_wine --wine ${NUDGELET_E2E_WINE_DIR}/disk_failures/prefix)
endif()
if(NUDGELET_PYTHON3 AND (NUDGELET_DESKTOP OR WIN32))
  nudgelet_e2e_test(e2e.disk_failures disk_failures_e2e.py $<TARGET_FILE:nudgelet-companion> ${disk_failures_e2e_wine}
                    PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
endif()
