# The Linux platform backend: libsecret, Xlib + XTest, and the desktop on Qt 6 and Xlib. Without
# the desktop (the ThreadSanitizer and fuzz builds) a stand-in reports it as unavailable.
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
find_package(X11 REQUIRED)
set(linux_dir ${PROJECT_SOURCE_DIR}/src/platform/linux)
if(NUDGELET_DESKTOP)
  find_package(Qt6 REQUIRED COMPONENTS Widgets Gui)
  nudgelet_library(nudgelet_platform_linux_desktop SOURCES
    ${linux_dir}/qt/desktop_shell.cpp
    ${linux_dir}/qt/display_loss.cpp
    ${linux_dir}/qt/end_signals.cpp
    ${linux_dir}/qt/event_loop.cpp
    ${linux_dir}/qt/geometry.cpp
    ${linux_dir}/qt/image_decoder.cpp
    ${linux_dir}/qt/loop_channel.cpp
    ${linux_dir}/qt/menu.cpp
    ${linux_dir}/qt/popup_window.cpp
    ${linux_dir}/qt/tray_icon.cpp
    ${linux_dir}/qt/x_display.cpp
    ${linux_dir}/qt/yes_no_dialog.cpp
    DEPS nudgelet_platform PRIVATE_DEPS Qt6::Widgets Qt6::Gui X11::X11 X11::xcb)
  set(linux_desktop nudgelet_platform_linux_desktop)
else()
  set(linux_desktop_stand_in ${linux_dir}/no_desktop/desktop_unavailable.cpp)
endif()
nudgelet_library(nudgelet_platform_backend SOURCES
  ${linux_dir}/credential_store_libsecret.cpp
  ${linux_dir}/desktop_integration.cpp
  ${linux_dir}/input_sink_xtest.cpp
  ${linux_dir}/kernel_ipv4_addresses.cpp
  ${linux_dir}/native_platform.cpp
  ${linux_dir}/network_adapters.cpp
  ${linux_dir}/process_runner.cpp
  ${linux_dir}/security_screen.cpp
  ${linux_desktop_stand_in}
  DEPS nudgelet_platform ${linux_desktop}
  PRIVATE_DEPS PkgConfig::LIBSECRET X11::X11 X11::Xtst)
