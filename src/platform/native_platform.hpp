#pragma once
// This platform's backends (defined by the backend library): the program entry makes one set and
// passes its Platform view down.

#include <memory>

#include "platform/credential_store.hpp"
#include "platform/desktop_integration.hpp"
#include "platform/desktop_shell.hpp"
#include "platform/file_reader.hpp"
#include "platform/image_decoder.hpp"
#include "platform/input_sink.hpp"
#include "platform/network_adapters.hpp"
#include "platform/platform.hpp"
#include "platform/process_runner.hpp"
#include "platform/security_screen.hpp"

namespace nudgelet::platform {

// Owns one native backend of each interface.
struct NativePlatform {
  std::unique_ptr<CredentialStore> credential_store;
  std::unique_ptr<InputSink> input;
  std::unique_ptr<ProcessRunner> processes;
  std::unique_ptr<SecurityScreen> security_screen;
  std::unique_ptr<NetworkAdapters> network;
  std::unique_ptr<DesktopIntegration> desktop;
  std::unique_ptr<ImageDecoder> images;
  std::unique_ptr<DesktopShell> desktop_shell;
  std::unique_ptr<FileReader> files;

  Platform platform() const {
    return {*credential_store, *input, *processes, *security_screen, *network, *desktop, *images, *desktop_shell, *files};
  }
};

NativePlatform native_platform();

}  // namespace nudgelet::platform
