/*
 * Serialises handler replies into compact JSON through support::json::Writer, one write_body
 * overload per reply body. Each overload emits its keys in a fixed order. detail::begin_envelope
 * writes "ok" and "message" and leaves the object open. envelope_json can then append "data"
 * before closing it, and error_json closes it at once. The three error helpers only pair a message
 * with its HTTP status.
 */
#include "api/replies.hpp"

namespace nudgelet::api {

using support::json::Writer;

ApiError unauthorized_error(std::string message) { return ApiError{std::move(message), 401}; }
ApiError too_many_requests_error(std::string message) { return ApiError{std::move(message), 429}; }
ApiError forbidden_error(std::string message) { return ApiError{std::move(message), 403}; }

void write_body(Writer& out, const HealthBody& body) {
  out.begin_object();
  out.key("status").string(body.status);
  out.key("device_name").string(body.device_name);
  out.key("version").string(body.version);
  // The 32-bit version is widened to 64 bits by a braced, lossless conversion before writing.
  out.key("protocol_version").number(std::uint64_t{body.protocol_version});
  out.end_object();
}

void write_body(Writer& out, const InfoBody& body) {
  // An absent optional adds neither key nor value, so these fields never appear as null.
  const auto optional_text = [&out](std::string_view key, const std::optional<std::string>& value) {
    if (value) out.key(key).string(*value);
  };
  out.begin_object();
  out.key("device_name").string(body.device_name);
  out.key("local_ip").string(body.local_ip);
  optional_text("interface_name", body.interface_name);
  optional_text("mac_address", body.mac_address);
  optional_text("subnet_mask", body.subnet_mask);
  optional_text("broadcast_address", body.broadcast_address);
  optional_text("ping_address", body.ping_address);
  // Ports are widened the same way as the protocol version.
  out.key("wol_port").number(std::uint64_t{body.wol_port});
  out.key("bind_address").string(body.bind_address);
  out.key("discovery_port").number(std::uint64_t{body.discovery_port});
  out.key("allow_remote_connections").boolean(body.allow_remote_connections);
  out.key("allow_discovery").boolean(body.allow_discovery);
  out.key("allow_input_commands").boolean(body.allow_input_commands);
  out.key("allow_power_commands").boolean(body.allow_power_commands);
  out.end_object();
}

void write_body(Writer& out, const PairingStatusBody& body) {
  out.begin_object();
  out.key("approval").string(body.approval);
  out.key("allow_input_commands").boolean(body.allow_input_commands);
  out.key("allow_power_commands").boolean(body.allow_power_commands);
  out.end_object();
}

void write_body(Writer& out, const EnrollResult& body) {
  out.begin_object();
  out.key("device_id").string(body.device_id);
  out.key("device_token").string(body.device_token);
  out.key("status").string(body.status);
  out.end_object();
}

void write_body(Writer& out, const ActivationBody& body) {
  out.begin_object();
  out.key("allow_input_commands").boolean(body.allow_input_commands);
  out.key("allow_power_commands").boolean(body.allow_power_commands);
  out.key("status").string(body.status);
  out.end_object();
}

void write_body(Writer& out, const control::CommandResult& body) {
  out.begin_object();
  // Status and action go out as the text their control-layer name functions give, not as numbers.
  out.key("status").string(control::command_status_name(body.status));
  out.key("action").string(control::security_screen_action_name(body.action));
  out.key("fallback_used").boolean(body.fallback_used);
  out.key("detail").string(body.detail);
  out.end_object();
}

namespace detail {
// Leaves the object open: each caller must call end_object once it has added any further keys.
void begin_envelope(Writer& out, bool ok, std::string_view message) {
  out.begin_object();
  out.key("ok").boolean(ok);
  out.key("message").string(message);
}
}  // namespace detail

std::string error_json(const ApiError& error) {
  Writer out;
  detail::begin_envelope(out, false, error.message);
  out.end_object();
  // The Writer is moved from as its text is taken and is not used again.
  return std::move(out).text();
}

}  // namespace nudgelet::api
