// The network service under load: a real server run on loopback ports over the data directory of
// APPDATA (which the caller makes and throws away), with the scripted platform (input events are
// recorded and dropped, no power program is ever run) and one paired phone whose token is
// printed as "paired-device-token <token>". It stops gracefully when standard input ends.
//
//   nudgelet_bench_server --tls-port N [--http-port N] [--discovery-port N] [--workers N]

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include <pthread.h>

#include "api/pairing.hpp"
#include "fakes/fake_input_sink.hpp"
#include "fakes/fake_network.hpp"
#include "fakes/fake_process_runner.hpp"
#include "platform/services.hpp"
#include "service/runtime.hpp"
#include "service/server.hpp"
#include "state/app_config.hpp"
#include "state/devices.hpp"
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
  std::cerr << "nudgelet_bench_server: " << problem << "\n"
            << "usage: nudgelet_bench_server --tls-port N [--http-port N] [--discovery-port N] [--workers N]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Never the real user's data: the caller names a throw-away folder.
  const char* appdata = std::getenv("APPDATA");
  if (appdata == nullptr || *appdata == '\0') return usage("APPDATA must name a throw-away folder");

  state::AppConfig config = state::default_config();
  config.device_name = "Bench PC";
  config.allow_insecure_http = false;
  config.allow_remote_connections = false;
  config.allow_discovery = false;
  config.allow_input_commands = true;
  config.bind_address = "127.0.0.1:7777";
  unsigned workers = 0;
  for (int i = 1; i < argc; i += 2) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage(std::string(arg) + " needs a value");
    const auto value = number(argv[i + 1]);
    if (!value || (arg != "--workers" && *value > 65535)) return usage(std::string(arg) + " needs a number");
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
    } else if (arg == "--workers") {
      workers = *value;
    } else {
      return usage("unknown argument " + std::string(arg));
    }
  }
  auto api_token = support::new_uuid_v4();
  auto phone_token = support::new_uuid_v4();
  if (!api_token || !phone_token) return usage("no random source");
  config.api_token = *api_token;

  (void)support::log::install_from_environment();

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
  state::SharedDevices devices{state::DeviceRegistry{}};  // in memory only
  {
    auto registry = devices.lock();
    state::approve_device(*registry, "bench-phone", "Bench Phone", *phone_token);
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
  std::thread drain([&input] {
    pthread_setname_np(pthread_self(), "bench-drain");  // left out of the wake-up counts
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      input.clear();
    }
  });
  drain.detach();

  const support::Status outcome = (*runtime)->block_on(
      service::run_server(shared_config, pairing, devices, false, std::move(channel.signal)));
  (*runtime)->shutdown();
  std::cout << "server run ended: " << (outcome ? std::string("ok") : "error: " + outcome.error().display())
            << std::endl;
  std::fflush(stdout);
  std::_Exit(outcome ? 0 : 1);
}
