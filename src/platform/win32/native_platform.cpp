// The Windows backend of every platform interface, made once by the program entry.
#include "platform/native_platform.hpp"
#include "platform/win32/backends.hpp"

namespace nudgelet::platform {

NativePlatform native_platform() {
  return NativePlatform{
      .credential_store = win32::make_credential_store(),
      .input = win32::make_input_sink(),
      .processes = win32::make_process_runner(),
      .security_screen = win32::make_security_screen(),
      .network = win32::make_network_adapters(),
      .desktop = win32::make_desktop_integration(),
      .images = win32::make_image_decoder(),
      .desktop_shell = win32::make_desktop_shell(),
      .files = std::make_unique<OsFileReader>(),
  };
}

}  // namespace nudgelet::platform
