#pragma once
// A server run's API state over an in-memory configuration, pairing state and registry, driven by
// a manual clock, with helpers to build requests for the in-process router.

#include <memory>
#include <string>
#include <utility>

#include "api/app.hpp"
#include "api/http.hpp"
#include "api/pairing.hpp"
#include "fakes/fake_platform.hpp"
#include "state/app_config.hpp"
#include "state/devices.hpp"
#include "support/clock.hpp"

namespace nudgelet::api::testing {

inline constexpr std::string_view test_api_token = "7f6e4d1c-0b8a-4c3e-9d2f-1a2b3c4d5e6f";

inline state::AppConfig test_config() {
  state::AppConfig config = state::default_config();
  config.api_token = std::string(test_api_token);
  config.device_name = "Study PC";
  config.bind_address = "0.0.0.0:7777";
  return config;
}

// Leaves the shared value poisoned, as a holder that threw would.
template <class T>
void poison(const support::Shared<T>& shared) {
  try {
    auto guard = shared.lock();
    throw 1;
  } catch (int) {
  }
}

struct ApiFixture {
  fakes::FakePlatform fake;
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  state::SharedConfig config{test_config()};
  state::SharedDevices devices{state::DeviceRegistry{}};  // no path: kept in memory only
  PairingState pairing = new_pairing_state(std::nullopt, clock);
  ApiState state = new_api_state(fake.platform(), config, pairing, devices, false, clock);

  // Registers a paired phone holding `token`.
  void pair_device(std::string_view id, std::string_view token) {
    auto registry = devices.lock();
    state::approve_device(*registry, id, "Phone", token);
  }

  std::string issue_code() { return issue_pairing_code(pairing).value(); }

  void set_config(void (*change)(state::AppConfig&)) {
    auto guard = config.lock();
    change(*guard);
  }
};

inline Request make_request(std::string method, std::string target, Headers headers = {}, std::string body = {},
                            std::string ip = "192.168.1.50") {
  Request request;
  request.method = std::move(method);
  request.target = std::move(target);
  request.headers = std::move(headers);
  request.body = std::move(body);
  request.peer = PeerAddress{std::move(ip), 50123};
  return request;
}

inline Headers token(std::string_view value) { return {{"x-nudgelet-token", std::string(value)}}; }

inline std::string header_of(const Response& response, std::string_view name) {
  for (const auto& [n, v] : response.headers)
    if (n == name) return v;
  return {};
}

}  // namespace nudgelet::api::testing
