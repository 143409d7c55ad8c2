// The discovery responder as it runs: the real task on a runtime of its own, fed one datagram
// per input over loopback. The input is the datagram, optionally followed by a NUL byte and the
// device name to report (so the reply writer sees any text too).
//
// Each datagram is followed by a known probe from a second socket; the responder serves one
// datagram at a time, so once the probe is answered the fuzzed datagram has been handled, and
// its reply, if any, is already waiting. Runs only in a network namespace of its own with
// loopback up (scripts/fuzz does that), on a fixed port.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "fakes/fake_network.hpp"
#include "fuzz_common.hpp"
#include "service/discovery.hpp"
#include "state/app_config.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

using namespace nudgelet;

namespace {

constexpr std::uint16_t port = 41234;
constexpr std::string_view message = "nudgelet:discover";

struct Harness {
  fakes::FakeNetworkAdapters network;
  state::SharedConfig config{state::default_config()};
  boost::asio::io_context runtime;
  int fuzzed = -1;  // sends the fuzzed datagram
  int probe = -1;   // sends the probe that marks its end
};

Harness* harness = nullptr;

int client_socket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    std::perror("discovery_fuzz: client socket");
    std::exit(2);
  }
  return fd;
}

void send_to_responder(int fd, std::string_view payload) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// Waits until the responder answers the probe socket (it has bound once this works). The
// driver's timers interrupt the wait now and then; only the receive timeout ends it.
bool probe_answered() {
  send_to_responder(harness->probe, message);
  static std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t got = ::recv(harness->probe, buffer.data(), buffer.size(), 0);
    if (got >= 0 || errno != EINTR) return got > 0;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logging();
  fuzz::require_isolated_network("discovery_fuzz");
  harness = new Harness;
  harness->network.set_adapters({fakes::fake_adapter("eth0", {{"192.168.1.5", "255.255.255.0", "192.168.1.255"}},
                                                     "AA:BB:CC:DD:EE:FF")});
  {
    auto config = harness->config.lock();
    config->allow_remote_connections = true;
    config->allow_discovery = true;
    config->discovery_port = port;
    config->discovery_message = std::string(message);
  }
  boost::asio::co_spawn(harness->runtime,
                        service::run_discovery_responder(harness->network, std::string(64, 'a'), harness->config),
                        boost::asio::detached);
  std::thread([] { harness->runtime.run(); }).detach();
  harness->fuzzed = client_socket();
  harness->probe = client_socket();
  for (int attempt = 0; attempt < 50; ++attempt)
    if (probe_answered()) return 0;
  std::fprintf(stderr, "discovery_fuzz: the responder never answered on 127.0.0.1:%u\n", port);
  std::exit(2);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view datagram = input.substr(0, nul);
  const std::string name =
      nul == std::string_view::npos ? std::string("Study PC") : support::utf8_lossy(input.substr(nul + 1));
  harness->config.lock()->device_name = name;

  send_to_responder(harness->fuzzed, datagram);
  if (!probe_answered()) std::abort();  // the responder stopped serving

  static std::array<char, 65536> buffer{};
  const ssize_t got = ::recv(harness->fuzzed, buffer.data(), buffer.size(), MSG_DONTWAIT);
  const bool expected = datagram.size() <= service::discovery_buffer_size &&
                        support::trim_white_space(support::utf8_lossy(datagram)) == message;
  if ((got > 0) != expected) std::abort();
  if (got > 0) {
    auto reply = support::json::parse(std::string_view(buffer.data(), static_cast<std::size_t>(got)),
                                      support::json::Trailing::Reject);
    if (!reply) std::abort();
  }
  return 0;
}
