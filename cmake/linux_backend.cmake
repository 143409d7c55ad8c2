# Libraries of the Linux platform backend, one line per backend.
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
target_link_libraries(nudgelet_platform_backend PRIVATE PkgConfig::LIBSECRET)
find_package(X11 REQUIRED)
target_link_libraries(nudgelet_platform_backend PRIVATE X11::X11 X11::Xtst)
