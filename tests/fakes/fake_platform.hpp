#pragma once
// One fake of each platform interface and the Platform view over them: a fixture's whole
// platform in one member. Tests script the fakes through the public members.

#include <memory>

#include "fakes/fake_credential_store.hpp"
#include "fakes/fake_desktop_integration.hpp"
#include "fakes/fake_desktop_shell.hpp"
#include "fakes/fake_file_reader.hpp"
#include "fakes/fake_image_decoder.hpp"
#include "fakes/fake_input_sink.hpp"
#include "fakes/fake_network.hpp"
#include "fakes/fake_process_runner.hpp"
#include "fakes/fake_security_screen.hpp"
#include "platform/platform.hpp"
#include "support/clock.hpp"

namespace nudgelet::fakes {

struct FakePlatform {
  explicit FakePlatform(std::shared_ptr<support::ManualClock> shell_clock = std::make_shared<support::ManualClock>())
      : desktop_shell(std::move(shell_clock)) {}
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  FakeCredentialStore credential_store;
  FakeInputSink input;
  FakeProcessRunner processes;
  FakeSecurityScreen security_screen;
  FakeNetworkAdapters network;
  FakeDesktopIntegration desktop;
  FakeImageDecoder images;
  FakeDesktopShell desktop_shell;
  FakeFileReader files;

  platform::Platform platform() {
    return {credential_store, input, processes, security_screen, network, desktop, images, desktop_shell, files};
  }
};

}  // namespace nudgelet::fakes
