// The Windows backend of every platform interface, installed once at start-up.
#include "platform/services.hpp"
#include "platform/win32/backends.hpp"

namespace nudgelet::platform {

void install_native_services() {
  // Created once and kept for the life of the process, like the services they stand for.
  static const auto credential_store = win32::make_credential_store();
  static const auto input = win32::make_input_sink();
  static const auto processes = win32::make_process_runner();
  static const auto security_screen = win32::make_security_screen();
  static const auto network = win32::make_network_adapters();
  static const auto desktop = win32::make_desktop_integration();
  static const auto images = win32::make_image_decoder();
  static const auto desktop_shell = win32::make_desktop_shell();

  Services& set = services();
  set.credential_store = credential_store.get();
  set.input = input.get();
  set.processes = processes.get();
  set.security_screen = security_screen.get();
  set.network = network.get();
  set.desktop = desktop.get();
  set.images = images.get();
  set.desktop_shell = desktop_shell.get();
}

}  // namespace nudgelet::platform
