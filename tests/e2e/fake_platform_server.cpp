// A companion server run over the scripted platform, for the black-box tests and the benchmarks:
// the real network service and API on loopback ports over the data directory of APPDATA (which
// the caller makes and throws away), with a configuration made from the command line. Input
// events are recorded and dropped, no power program is ever run, and the adapters are a table.
// One paired phone is registered; its token is printed as "paired-device-token <token>". The run
// stops gracefully when standard input reaches its end.
//
//   nudgelet_fake_platform_server --tls-port N [--http-port N] [--remote] [--discovery-port N]
//                                 [--token T] [--handshake-ms N] [--grace-ms N] [--workers N]
//                                 [--connections-per-address N] [--read-ms N] [--write-ms N]
//
// --connections-per-address raises (or lowers) the cap on connections from one client address:
// load tools connect all their connections from 127.0.0.1. --read-ms shortens the limits on
// reading a request (its head and its body; also the HTTP/2 idle limit), --write-ms the limit on
// the peer taking a reply.

#include <pthread.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "api/pairing.hpp"
#include "fakes/fake_platform.hpp"
#include "service/runtime.hpp"
#include "service/server.hpp"
#include "state/app_config.hpp"
#include "state/devices.hpp"
#include "state/paths.hpp"
#include "state/tls.hpp"
#include "support/ids.hpp"
#include "support/log.hpp"

using namespace nudgelet;

namespace {

std::optional<unsigned> number(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

int usage(std::string_view problem) {
  std::cerr << "nudgelet_fake_platform_server: " << problem << "\n"
            << "usage: nudgelet_fake_platform_server --tls-port N [--http-port N] [--remote] [--discovery-port N]\n"
            << "         [--token T] [--handshake-ms N] [--grace-ms N] [--workers N] [--connections-per-address N]\n"
            << "         [--read-ms N] [--write-ms N]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Never the real user's data: the caller names a throw-away folder.
  const char* appdata = std::getenv("APPDATA");
  if (appdata == nullptr || *appdata == '\0') return usage("APPDATA must name a throw-away folder");
  const auto data_dir = state::data_dir();
  if (!data_dir) return usage("the data folder under APPDATA: " + data_dir.error().display());

  state::AppConfig config = state::default_config();
  config.api_token = "e2e-token-0123456789";
  config.device_name = "E2E PC";
  config.allow_insecure_http = false;
  config.allow_remote_connections = false;
  config.allow_discovery = false;
  config.allow_input_commands = true;  // into the recording sink
  config.bind_address = "127.0.0.1:7777";
  service::ServerOptions options;
  unsigned workers = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--remote") {
      // Remote connections on, but the listeners still on loopback: the bind address stays 127.0.0.1.
      config.allow_remote_connections = true;
      continue;
    }
    if (i + 1 >= argc) return usage(std::string(arg) + " needs a value");
    const std::string_view text = argv[++i];
    if (arg == "--token") {
      config.api_token = std::string(text);
      continue;
    }
    const auto value = number(text);
    const bool is_port = arg == "--tls-port" || arg == "--http-port" || arg == "--discovery-port";
    if (!value || (is_port && *value > 65535)) return usage(std::string(arg) + " needs a number");
    if (arg == "--tls-port") {
      config.tls_port = static_cast<std::uint16_t>(*value);
    } else if (arg == "--http-port") {
      config.allow_insecure_http = true;
      config.bind_address = "127.0.0.1:" + std::to_string(*value);
    } else if (arg == "--discovery-port") {
      // Discovery needs remote connections; the bind address keeps the listeners on 127.0.0.1.
      config.allow_remote_connections = true;
      config.allow_discovery = true;
      config.discovery_port = static_cast<std::uint16_t>(*value);
    } else if (arg == "--handshake-ms") {
      options.tls_handshake_timeout = std::chrono::milliseconds(*value);
    } else if (arg == "--grace-ms") {
      options.shutdown_grace = std::chrono::milliseconds(*value);
    } else if (arg == "--workers") {
      workers = *value;
    } else if (arg == "--connections-per-address") {
      options.max_connections_per_address = *value;
    } else if (arg == "--read-ms") {
      options.header_read_timeout = options.body_read_timeout = std::chrono::milliseconds(*value);
    } else if (arg == "--write-ms") {
      options.write_timeout = std::chrono::milliseconds(*value);
    } else {
      return usage("unknown argument " + std::string(arg));
    }
  }

  (void)support::log::install_from_environment();
  // First, as the program does: the TLS stack set up without the machine's configuration file,
  // before the paired phone's token hash below uses it.
  state::initialize_openssl();

  fakes::FakePlatform fake;
  fake.network.set_route("192.168.1.20");
  fake.network.set_adapters({fakes::fake_adapter("eth0", {{"192.168.1.20", "255.255.255.0", "192.168.1.255"}},
                                                 "AA:BB:CC:DD:EE:FF")});

  auto phone_token = support::new_uuid_v4();
  if (!phone_token) return usage("no random source");
  state::SharedConfig shared_config(config);
  state::SharedDevices devices{state::DeviceRegistry{}};  // in memory only
  {
    auto registry = devices.lock();
    state::approve_device(*registry, "fake-phone", "Fake Phone", *phone_token);
  }
  api::PairingState pairing = api::new_pairing_state(std::nullopt);
  std::cout << "paired-device-token " << *phone_token << std::endl;

  auto runtime = service::Runtime::create(workers);
  if (!runtime) {
    std::cout << "runtime failed: " << runtime.error().display() << std::endl;
    return 1;
  }
  auto channel = service::make_shutdown_channel();
  std::thread stopper([&sender = channel.sender] {
    char c;
    while (std::cin.get(c)) {
    }
    sender.send();
  });
  stopper.detach();

  // The recording sink keeps every event; emptied once a second so that memory measures the
  // server, not the fake.
  std::thread drain([&input = fake.input] {
    pthread_setname_np(pthread_self(), "bench-drain");  // the benchmark leaves it out of its wake-up counts
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      input.clear();
    }
  });
  drain.detach();

  const support::Status outcome = (*runtime)->block_on(
      service::run_server(fake.platform(), *data_dir, shared_config, pairing, devices, false, std::move(channel.signal), options));
  (*runtime)->shutdown();
  std::cout << "server run ended: " << (outcome ? std::string("ok") : "error: " + outcome.error().display())
            << std::endl;
  std::fflush(stdout);
  std::_Exit(outcome ? 0 : 1);
}
