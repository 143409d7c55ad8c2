// A companion server run for black-box tests: the real network service and API over a
// configuration made from the command line, with the scripted platform (no real input, power
// programs or adapters). It stops gracefully when its standard input reaches its end.
//
//   nudgelet_service_e2e_server --tls-port N [--http-port N] [--remote] [--discovery-port N]
//                       [--token T] [--handshake-ms N] [--grace-ms N]

#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "api/pairing.hpp"
#include "fakes/fake_input_sink.hpp"
#include "fakes/fake_network.hpp"
#include "fakes/fake_process_runner.hpp"
#include "platform/services.hpp"
#include "service/runtime.hpp"
#include "service/server.hpp"
#include "state/app_config.hpp"
#include "state/devices.hpp"
#include "support/log.hpp"

using namespace nudgelet;

namespace {

// from_chars's result is ignored. A leading digit run is parsed ("80x" gives 80), and text with no
// leading digit, or out of range, leaves value at 0.
unsigned long number(std::string_view text) {
  unsigned long value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  state::AppConfig config = state::default_config();
  config.api_token = "e2e-token-0123456789";
  config.device_name = "E2E PC";
  config.allow_insecure_http = false;
  config.allow_remote_connections = false;
  config.allow_discovery = false;
  config.bind_address = "127.0.0.1:7777";
  service::ServerOptions options;
  // This is the same as i < argc. A flag with a value takes the next argument, and a last flag
  // with none sees an empty view, which number() turns into 0.
  for (int i = 1; i + 1 <= argc; ++i) {
    const std::string_view arg = argv[i];
    const std::string_view value = i + 1 < argc ? std::string_view(argv[i + 1]) : std::string_view();
    if (arg == "--tls-port") {
      // The cast keeps only the low 16 bits, so 70000 becomes 4464.
      config.tls_port = static_cast<std::uint16_t>(number(value));
      ++i;
    } else if (arg == "--http-port") {
      config.allow_insecure_http = true;
      // The port text goes into the bind address unparsed, unlike the other numbers.
      config.bind_address = "127.0.0.1:" + std::string(value);
      ++i;
    } else if (arg == "--remote") {
      // Remote connections on, but the listeners still on loopback: the bind address stays 127.0.0.1.
      config.allow_remote_connections = true;
    } else if (arg == "--discovery-port") {
      // Giving a discovery port turns on remote connections and discovery together.
      config.allow_remote_connections = true;
      config.allow_discovery = true;
      config.discovery_port = static_cast<std::uint16_t>(number(value));
      ++i;
    } else if (arg == "--token") {
      config.api_token = std::string(value);
      ++i;
    } else if (arg == "--handshake-ms") {
      options.tls_handshake_timeout = std::chrono::milliseconds(number(value));
      ++i;
    } else if (arg == "--grace-ms") {
      options.shutdown_grace = std::chrono::milliseconds(number(value));
      ++i;
    } else {
      // Any other argument stops the program with status 2 before anything is started.
      std::cerr << "unknown argument " << arg << "\n";
      return 2;
    }
  }

  (void)support::log::install_from_environment();

  // These fakes live in main's frame. run_server gets no platform argument here, so they reach it
  // through the Services installed below, which stay in scope until after the run.
  fakes::FakeNetworkAdapters network;
  network.set_route("192.168.1.20");
  network.set_adapters({fakes::fake_adapter("eth0", {{"192.168.1.20", "255.255.255.0", "192.168.1.255"}},
                                            "AA:BB:CC:DD:EE:FF")});
  fakes::FakeProcessRunner processes;
  fakes::FakeInputSink input;
  platform::Services services;
  services.network = &network;
  services.processes = &processes;
  services.input = &input;
  platform::ScopedServices scoped(services);

  state::SharedConfig shared_config(config);
  state::SharedDevices devices{state::DeviceRegistry{}};
  api::PairingState pairing = api::new_pairing_state(std::nullopt);

  // Creates the runtime with no worker count given, unlike the benchmark server.
  auto runtime = service::Runtime::create();
  if (!runtime) {
    std::cout << "runtime failed: " << runtime.error().display() << std::endl;
    return 1;
  }
  auto channel = service::make_shutdown_channel();
  // Reads standard input until its end, then signals shutdown. The thread is detached so main
  // never waits on a blocking read.
  std::thread stopper([&sender = channel.sender] {
    char c;
    while (std::cin.get(c)) {
    }
    sender.send();
  });
  stopper.detach();

  // Blocks until the server run finishes, normally after the stopper's signal and the shutdown
  // grace.
  const support::Status outcome = (*runtime)->block_on(
      service::run_server(shared_config, pairing, devices, false, std::move(channel.signal), options));
  (*runtime)->shutdown();
  if (outcome) {
    std::cout << "server run ended: ok" << std::endl;
    // std::_Exit skips exit-time handlers and stdio flushing, so standard output is flushed first
    // to deliver the final line.
    std::fflush(stdout);
    std::_Exit(0);
  }
  std::cout << "server run ended: error: " << outcome.error().display() << std::endl;
  std::fflush(stdout);
  std::_Exit(1);
}
