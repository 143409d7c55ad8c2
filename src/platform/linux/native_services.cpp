/*
 * Creates each Linux backend once and points the matching field of the shared services() table at
 * it. The backends are function-local statics, so they last until the process exits. The yes/no
 * dialog function is handed to the desktop integration when it is made. A second call creates
 * nothing new and writes the same pointers again.
 */
#include "platform/services.hpp"

#include "platform/linux/credential_store_libsecret.hpp"
#include "platform/linux/desktop_backend.hpp"
#include "platform/linux/desktop_integration.hpp"
#include "platform/linux/input_sink_xtest.hpp"
#include "platform/linux/network_adapters.hpp"
#include "platform/linux/process_runner.hpp"
#include "platform/linux/security_screen.hpp"

namespace nudgelet::platform {

// The backends live as long as the process; the entry point installs them once, first thing.
void install_native_services() {
  // Static locals are built on the first call only. The table keeps raw pointers from get(), so
  // these owners must outlive every use of it.
  static const auto credential_store = linux_backend::make_credential_store();
  static const auto input = linux_backend::make_input_sink();
  static const auto processes = linux_backend::make_process_runner();
  static const auto security_screen = linux_backend::make_security_screen();
  static const auto network = linux_backend::make_network_adapters();
  static const auto desktop = linux_backend::make_desktop_integration(&linux_backend::show_yes_no_dialog);
  static const auto images = linux_backend::make_image_decoder();
  static const auto desktop_shell = linux_backend::make_desktop_shell();

  Services& installed = services();
  installed.credential_store = credential_store.get();
  installed.input = input.get();
  installed.processes = processes.get();
  installed.security_screen = security_screen.get();
  installed.network = network.get();
  installed.desktop = desktop.get();
  installed.images = images.get();
  installed.desktop_shell = desktop_shell.get();
}

}  // namespace nudgelet::platform
