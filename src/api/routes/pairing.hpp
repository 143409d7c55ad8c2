#pragma once
// The pairing routes: POST "/v1/pairing/enroll" (a new phone asks to be paired), POST
// "/v1/pairing/activate" (a phone with a token asks to be approved again) and GET
// "/v1/pairing/status" (the phone polls the outcome). They log nothing; the prompt start is
// logged by the pairing state.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api/app.hpp"
#include "api/http.hpp"
#include "api/replies.hpp"
#include "support/json.hpp"

namespace nudgelet::api {

// Longest phone name kept, in Unicode scalar values.
inline constexpr std::size_t max_device_name_scalars = 48;

struct EnrollRequest {
  std::optional<std::string> device_name;  // null and a missing key both mean not given
  bool operator==(const EnrollRequest&) const = default;
};

struct StatusQuery {
  std::optional<std::string> device_id;
  bool operator==(const StatusQuery&) const = default;
};

// An object with an optional "device_name" (text or null; other keys ignored, twice refused), or
// an array of exactly one element, the name.
support::json::Read<EnrollRequest> read_enroll_request(std::string_view body);
// application/x-www-form-urlencoded ("+" a blank, percent escapes decoded); other keys ignored;
// "device_id" twice is refused with "duplicate field `device_id`".
std::expected<StatusQuery, std::string> read_status_query(std::string_view raw_query);

// The name a phone is paired under: the given name trimmed of White_Space and cut to its first 48
// scalar values, or "Phone at <client IP>" when none is left.
std::string enrolment_device_name(const std::optional<std::string>& given, std::string_view client_ip);

// 200 {"ok":true,"message":<message>,"data":<result>}
ApiResponse<EnrollResult> pending_approval_response(std::string message, EnrollResult result);

HandlerReply handle_pairing_enroll(const ApiState& state, const PeerAddress& client, const Headers& headers,
                                   const EnrollRequest& request);
HandlerReply handle_pairing_activate(const ApiState& state, const PeerAddress& client, const Headers& headers);
HandlerReply handle_pairing_status(const ApiState& state, const PeerAddress& client, const Headers& headers,
                                   const StatusQuery& query);

}  // namespace nudgelet::api
