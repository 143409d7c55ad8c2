#include "api/routes/wake.hpp"

#include "api/auth.hpp"
#include "control/wake_on_lan.hpp"

namespace nudgelet::api {

HandlerReply handle_wake(const ApiState& state, const PeerAddress& client, const Headers& headers,
                         const control::WakeRequest& request) {
  auto config = snapshot_config_for_api(state.config);
  if (!config) return config.error();
  auto grant = authenticate(state, client, headers, config->api_token, true, PairingCodeRule::Reject);
  if (!grant) return grant.error();
  auto sent = control::send_wake_on_lan(request.mac, request.broadcast.value_or(std::string(control::default_wake_broadcast)),
                               request.port.value_or(control::default_wake_port));
  if (!sent) return ApiError{sent.error().display(), 400};
  return success("wake packet sent");
}

}  // namespace nudgelet::api
