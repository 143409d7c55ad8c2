/*
 * Answers the read-only routes. Root and pairing-check reply with a fixed message; pairing-check
 * first authenticates with pairing codes refused. Health never authenticates and falls back to the
 * default configuration when none can be read. Info authenticates only when the configuration asks
 * for it, then fills in network details from the primary interface when one is found.
 */
#include "api/routes/status.hpp"

#include "api/auth.hpp"
#include "api/version.hpp"
#include "control/network.hpp"

namespace nudgelet::api {

HandlerReply handle_root(const ApiState&, const PeerAddress&, const Headers&) {
  return success("Nudgelet companion is running");
}

HandlerReply handle_health(const ApiState& state, const PeerAddress&, const Headers&) {
  // The health route never refuses: without a readable configuration it reports the defaults.
  const state::AppConfig config = snapshot_config_for_api(state.config).value_or(state::default_config());
  return success("companion online",
                 HealthBody{"online", config.device_name, std::string(software_version), protocol_version});
}

HandlerReply handle_info(const ApiState& state, const PeerAddress& client, const Headers& headers) {
  const auto config = snapshot_config_for_api(state.config);
  if (!config) return config.error();
  if (config->require_auth_for_info) {
    const auto grant = authenticate(state, client, headers, config->api_token, true, PairingCodeRule::Reject);
    if (!grant) return grant.error();
  }

  InfoBody body;
  body.device_name = config->device_name;
  body.local_ip = "127.0.0.1";
  if (const auto details = control::primary_interface_details(state.platform.network)) {
    body.local_ip = details->local_ip;
    body.interface_name = details->interface_name;
    body.mac_address = details->mac_address;
    body.subnet_mask = details->subnet_mask;
    body.broadcast_address = details->broadcast_address;
    body.ping_address = details->ping_address;
    body.wol_port = details->wol_port;
  }
  // The bind address and the discovery flag come from state helpers rather than straight from the
  // configuration fields.
  body.bind_address = state::effective_bind_address(*config);
  body.discovery_port = config->discovery_port;
  body.allow_remote_connections = config->allow_remote_connections;
  body.allow_discovery = state::discovery_enabled(*config);
  body.allow_input_commands = config->allow_input_commands;
  body.allow_power_commands = config->allow_power_commands;
  return success("companion details", std::move(body));
}

HandlerReply handle_pairing_check(const ApiState& state, const PeerAddress& client, const Headers& headers) {
  // Success here only confirms that the presented token is accepted; a pairing code is refused.
  const auto admitted = snapshot_and_authenticate(state, client, headers, true, PairingCodeRule::Reject);
  if (!admitted) return admitted.error();
  return success("pairing token accepted");
}

}  // namespace nudgelet::api
