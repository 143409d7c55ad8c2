# Libraries of the Linux platform backend, one line per backend.
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
target_link_libraries(nudgelet_platform_backend PRIVATE PkgConfig::LIBSECRET)
find_package(X11 REQUIRED)
target_link_libraries(nudgelet_platform_backend PRIVATE X11::X11 X11::Xtst)
# The desktop (event loop, tray icon and menu, popup, dialogs, image decoding) on Qt 6 and Xlib.
# Without it (the sanitizer builds) a stand-in reports the desktop as unavailable.
if(NUDGELET_DESKTOP)
  find_package(Qt6 REQUIRED COMPONENTS Widgets Gui)
  file(GLOB NUDGELET_QT_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/platform/linux/qt/*.cpp)
  nudgelet_library(nudgelet_platform_linux_desktop SOURCES ${NUDGELET_QT_SOURCES}
    DEPS nudgelet_platform PRIVATE_DEPS Qt6::Widgets Qt6::Gui X11::X11 X11::xcb)
  target_link_libraries(nudgelet_platform_backend PUBLIC nudgelet_platform_linux_desktop)
else()
  target_sources(nudgelet_platform_backend PRIVATE
    ${PROJECT_SOURCE_DIR}/src/platform/linux/no_desktop/desktop_unavailable.cpp)
endif()
