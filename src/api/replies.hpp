#pragma once
// What handlers answer: the refusal value ApiError, the envelope ApiResponse with its exact
// compact JSON ({"ok":..,"message":..[,"data":..]}, "data" left out when absent, never null),
// and the JSON form of every reply body.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "control/command_result.hpp"
#include "support/json.hpp"

namespace nudgelet::api {

// A refusal by a handler, sent as `status` with {"ok":false,"message":<message>}.
struct ApiError {
  std::string message;
  std::uint16_t status = 500;
  bool operator==(const ApiError&) const = default;
};

ApiError unauthorized_error(std::string message);       // 401
ApiError too_many_requests_error(std::string message);  // 429
ApiError forbidden_error(std::string message);          // 403

template <class T>
using ApiResult = std::expected<T, ApiError>;

// --- Reply bodies ----------------------------------------------------------------------------

struct HealthBody {
  std::string status;  // "online"
  std::string device_name;
  std::string version;
  std::uint32_t protocol_version = 0;
};

struct InfoBody {
  std::string device_name;
  std::string local_ip;
  std::optional<std::string> interface_name;  // the five optional keys are left out when unknown
  std::optional<std::string> mac_address;
  std::optional<std::string> subnet_mask;
  std::optional<std::string> broadcast_address;
  std::optional<std::string> ping_address;
  std::uint16_t wol_port = 9;
  std::string bind_address;
  std::uint16_t discovery_port = 0;
  bool allow_remote_connections = false;
  bool allow_discovery = false;
  bool allow_input_commands = false;
  bool allow_power_commands = false;
};

struct PairingStatusBody {
  std::string approval;  // "idle", "pending", "approved", "denied"
  bool allow_input_commands = false;
  bool allow_power_commands = false;
};

struct EnrollResult {
  std::string device_id;
  std::string device_token;
  std::string status;  // "pending_approval"
};

struct ActivationBody {
  bool allow_input_commands = false;
  bool allow_power_commands = false;
  std::string status;  // "pending_approval"
};

// Each body as one compact JSON object, keys in their fixed order.
void write_body(support::json::Writer& out, const HealthBody& body);
void write_body(support::json::Writer& out, const InfoBody& body);
void write_body(support::json::Writer& out, const PairingStatusBody& body);
void write_body(support::json::Writer& out, const EnrollResult& body);
void write_body(support::json::Writer& out, const ActivationBody& body);
void write_body(support::json::Writer& out, const control::CommandResult& body);

// --- Envelope --------------------------------------------------------------------------------

// The body type of routes that send no "data".
struct NoBody {};

template <class Body = NoBody>
struct ApiResponse {
  bool ok = true;
  std::string message;
  std::optional<Body> data;
};

namespace detail {
void begin_envelope(support::json::Writer& out, bool ok, std::string_view message);
}

template <class Body>
std::string envelope_json(const ApiResponse<Body>& response) {
  support::json::Writer out;
  detail::begin_envelope(out, response.ok, response.message);
  if constexpr (!std::is_same_v<Body, NoBody>) {
    if (response.data) {
      out.key("data");
      write_body(out, *response.data);
    }
  }
  out.end_object();
  return std::move(out).text();
}

// {"ok":false,"message":<message>}
std::string error_json(const ApiError& error);

// A handler's answer: the HTTP status and the envelope's JSON text (content type application/json).
// Built from an ApiError (its status) or from an ApiResponse (200, also when "ok" is false, as the
// security-screen reply needs).
struct HandlerReply {
  std::uint16_t status = 200;
  std::string json;

  HandlerReply(const ApiError& error) : status(error.status), json(error_json(error)) {}  // NOLINT: implicit by design
  template <class Body>
  HandlerReply(const ApiResponse<Body>& response) : status(200), json(envelope_json(response)) {}  // NOLINT
  HandlerReply(std::uint16_t s, std::string j) : status(s), json(std::move(j)) {}
};

// 200 {"ok":true,"message":<message>}
inline HandlerReply success(std::string message) { return ApiResponse<>{true, std::move(message), std::nullopt}; }
// 200 {"ok":true,"message":<message>,"data":<body>}
template <class Body>
HandlerReply success(std::string message, Body body) {
  return ApiResponse<Body>{true, std::move(message), std::move(body)};
}

}  // namespace nudgelet::api
