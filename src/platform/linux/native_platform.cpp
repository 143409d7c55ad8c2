#include "platform/native_platform.hpp"

#include "platform/linux/credential_store_libsecret.hpp"
#include "platform/linux/desktop_backend.hpp"
#include "platform/linux/desktop_integration.hpp"
#include "platform/linux/input_sink_xtest.hpp"
#include "platform/linux/network_adapters.hpp"
#include "platform/linux/process_runner.hpp"
#include "platform/linux/security_screen.hpp"

namespace nudgelet::platform {

NativePlatform native_platform() {
  return NativePlatform{
      .credential_store = linux_backend::make_credential_store(),
      .input = linux_backend::make_input_sink(),
      .processes = linux_backend::make_process_runner(),
      .security_screen = linux_backend::make_security_screen(),
      .network = linux_backend::make_network_adapters(),
      .desktop = linux_backend::make_desktop_integration(&linux_backend::show_yes_no_dialog,
                                                           &linux_backend::show_notice_dialog),
      .images = linux_backend::make_image_decoder(),
      .desktop_shell = linux_backend::make_desktop_shell(),
      .files = std::make_unique<OsFileReader>(),
  };
}

}  // namespace nudgelet::platform
