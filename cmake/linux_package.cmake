# Installing on Linux and the Debian package (cpack -G DEB).
#
# The program lives in a folder of its own, lib/nudgelet-companion, because it looks for its
# assets folder (the optional custom tray icon) beside the executable and creates it when it is
# missing, which it cannot do in a system folder; bin/nudgelet-companion is a link to it. The
# start-up registration names the executable itself (it follows the link).

include(GNUInstallDirs)

set(NUDGELET_PROGRAM_DIR "${CMAKE_INSTALL_LIBDIR}/nudgelet-companion")
if(CMAKE_INSTALL_LIBDIR MATCHES "/")  # Debian's multiarch lib/x86_64-linux-gnu: keep to lib/
  set(NUDGELET_PROGRAM_DIR "lib/nudgelet-companion")
endif()

install(TARGETS nudgelet-companion RUNTIME DESTINATION "${NUDGELET_PROGRAM_DIR}")
install(DIRECTORY DESTINATION "${NUDGELET_PROGRAM_DIR}/assets")

file(RELATIVE_PATH NUDGELET_LINK_TARGET "/${CMAKE_INSTALL_BINDIR}" "/${NUDGELET_PROGRAM_DIR}/nudgelet-companion")
set(NUDGELET_LINK "${CMAKE_CURRENT_BINARY_DIR}/install-link/nudgelet-companion")
file(MAKE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/install-link")
file(CREATE_LINK "${NUDGELET_LINK_TARGET}" "${NUDGELET_LINK}" SYMBOLIC)
install(FILES "${NUDGELET_LINK}" DESTINATION "${CMAKE_INSTALL_BINDIR}")

install(FILES "${PROJECT_SOURCE_DIR}/packaging/linux/nudgelet-companion.desktop"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
install(FILES "${PROJECT_SOURCE_DIR}/packaging/linux/nudgelet-companion.svg"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps")

set(CPACK_PACKAGE_NAME "nudgelet-companion")
set(CPACK_PACKAGE_VENDOR "Nudgelet")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop companion that lets a paired phone drive this PC")
set(CPACK_PACKAGE_CONTACT "Nudgelet developers <dev@nudgelet.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
# The shared libraries (Qt 6, OpenSSL, nghttp2, libsecret, X11, fmt, qrcodegen) as dpkg-shlibdeps
# finds them; the programs it runs are only recommended.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, systemd")
include(CPack)
