#pragma once
// The frame of the JSON HTTP API: the state every handler receives, the configuration snapshot
// taken per request, and the route table.
//
// Route handlers all have one form (inputs extracted by the router, in this order):
//   HandlerReply handle_x(const ApiState& state, const PeerAddress& client, const Headers& headers);
//   HandlerReply handle_x(const ApiState& state, const PeerAddress& client, const Headers& headers,
//                         const Input& input);
// Body readers:  support::json::Read<Input> read_x(std::string_view body);
//                a ReadError of class Syntax becomes 400, Shape 422.
// Query readers: std::expected<Input, std::string> read_x(std::string_view raw_query);
//                raw_query is the undecoded text after '?' ("" without one); the error text
//                follows "Failed to deserialize query string: ".
// A handler takes its own snapshot (snapshot_config_for_api), then authenticates (api/auth.hpp),
// then works on the snapshot; snapshot_and_authenticate does the first two for protected routes.

#include <memory>

#include "api/auth_failures.hpp"
#include "api/http.hpp"
#include "api/pairing.hpp"
#include "api/replies.hpp"
#include "api/router.hpp"
#include "platform/platform.hpp"
#include "state/app_config.hpp"
#include "state/devices.hpp"
#include "support/clock.hpp"
#include "support/shared.hpp"

namespace nudgelet::api {

// Each request gets its own copy: the shared parts by reference count, `headless` by value. Both
// listeners serve copies of one ApiState, so the failure table, the pairing state and the
// registry are common to them.
struct ApiState {
  // The backends the handlers act through (input, programs, the security screen, the adapters).
  platform::Platform platform;
  state::SharedConfig config;
  AuthFailureTable auth_failures;
  PairingState pairing;  // a handle: copies share one pairing state
  state::SharedDevices devices;
  bool headless = false;
  // The monotonic clock of the validity rules (the failure window and the lock).
  std::shared_ptr<const support::Clock> clock;
};

// A new state with an empty failure table; once per server run.
ApiState new_api_state(const platform::Platform& platform, state::SharedConfig config, PairingState pairing,
                       state::SharedDevices devices, bool headless, std::shared_ptr<const support::Clock> clock = support::steady_clock());

// The route table over `state`, every route's inputs extracted with the 8192-byte body limit.
Router build_api_router(const ApiState& state);

// A copy of the whole configuration, or 500 "failed to access application config" when the lock
// is poisoned.
ApiResult<state::AppConfig> snapshot_config_for_api(const state::SharedConfig& config);

}  // namespace nudgelet::api
