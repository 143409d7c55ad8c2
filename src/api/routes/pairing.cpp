/*
 * Serves the pairing routes and reads their inputs. Enroll and activate first authenticate,
 * accepting only an unused pairing code, and refuse on a headless server. They then call
 * request_desktop_approval, and prompt_refusal maps any outcome other than Started to a 429, 403
 * or 401 reply. Enroll first builds a pending pairing under the name from enrolment_device_name
 * and returns its id and token; activate passes no new request. Status answers per phone from the
 * device registry and pending request, or from the shared decision when no device id is given.
 */
#include "api/routes/pairing.hpp"

#include <array>
#include <utility>

#include "api/auth.hpp"
#include "api/pairing.hpp"
#include "state/devices.hpp"
#include "support/json_record.hpp"
#include "support/text.hpp"

namespace nudgelet::api {

namespace json = support::json;

namespace {

constexpr std::string_view device_id_key = "device_id";
constexpr std::string_view waiting_message = "waiting for approval on the desktop";
constexpr std::string_view pending_approval = "pending_approval";

constexpr std::string_view headless_text =
    "no one is signed in on this computer right now, so pairing cannot be confirmed; open the Nudgelet tray app on "
    "the desktop and try again";
constexpr std::string_view busy_text =
    "another pairing request is already waiting for approval on this computer; try again in a few seconds";
constexpr std::string_view no_desktop_text =
    "the Nudgelet tray app is not running, so pairing cannot be confirmed on this computer";
constexpr std::string_view code_rejected_text =
    "this pairing QR code has expired or was already used; show a new pairing QR code and scan it again";
constexpr std::string_view registry_text = "failed to access the paired-device registry";

constexpr std::array enroll_request_fields{json::field<&EnrollRequest::device_name>("device_name")};
constexpr json::Record<EnrollRequest> enroll_request_record{"struct EnrollRequest", enroll_request_fields};

// Returns -1 for any character that is not a hex digit, so a caller can test both digits of an
// escape before decoding.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One name or value of a form-urlencoded pair: "+" is a blank, "%XX" a byte (a "%" without two
// hex digits stays as it is); bytes that are not UTF-8 become U+FFFD.
std::string form_decode(std::string_view raw) {
  std::string bytes;
  bytes.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 && hex_value(raw[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  // The lossy conversion runs only after every escape is decoded, so a character escaped as
  // several bytes is put back together first.
  return support::utf8_lossy(bytes);
}

// The presented code, for a grant made by the pairing code; none for any other grant.
std::optional<std::string> presented_code(const AuthGrant& grant) {
  // Only a grant made by a pairing code passes its code on to the approval prompt.
  if (grant.kind != AuthGrant::Kind::PairingCode) return std::nullopt;
  return grant.pairing_code;
}

ApiError prompt_refusal(PromptOutcome outcome) {
  switch (outcome) {
    case PromptOutcome::Busy: return too_many_requests_error(std::string(busy_text));
    case PromptOutcome::NoDesktop: return forbidden_error(std::string(no_desktop_text));
    case PromptOutcome::CodeRejected: return unauthorized_error(std::string(code_rejected_text));
    case PromptOutcome::Started: break;
  }
  // Started is not a refusal, so this 500 is reached only for Started or a value outside the
  // enumeration.
  return ApiError{"unexpected pairing outcome", 500};
}

// What the status route reports for one phone: approved once paired, pending while its request
// waits, denied otherwise (expired, replaced, refused or never made).
ApiResult<PairingDecision> decision_for_device(const ApiState& state, std::string_view device_id) {
  auto registry = state.devices.lock();
  // A poisoned registry lock is answered with 500 instead of a guess about the phone's state.
  if (registry.poisoned()) return std::unexpected(ApiError{std::string(registry_text), 500});
  if (state::contains_device(*registry, device_id)) return PairingDecision::approved;
  // Still under the registry lock, so an approval cannot slip between the two looks.
  return pending_pairing_matches(state.pairing.pending, device_id) ? PairingDecision::pending : PairingDecision::denied;
}

}  // namespace

// Read as the body comes, like the wake body: a second "device_name" key is refused as soon as it
// is read, and the name is checked the moment its value or element is complete.
json::Read<EnrollRequest> read_enroll_request(std::string_view body) {
  return json::read_body_record(body, enroll_request_record);
}

std::expected<StatusQuery, std::string> read_status_query(std::string_view raw_query) {
  StatusQuery query;
  std::size_t start = 0;
  // Using <= visits the empty segment after a trailing '&'; empty pairs are skipped, so
  // "a=1&&device_id=x" yields "a=1" and then "device_id=x".
  while (start <= raw_query.size()) {
    std::size_t end = raw_query.find('&', start);
    if (end == std::string_view::npos) end = raw_query.size();
    const std::string_view pair = raw_query.substr(start, end - start);
    start = end + 1;
    if (pair.empty()) continue;
    const std::size_t equals = pair.find('=');
    // The name is decoded before the comparison, so an escaped or '+'-spelled form of the key
    // counts as device_id too.
    const std::string name = form_decode(pair.substr(0, equals));
    if (name != device_id_key) continue;
    // A second device_id is refused even when its value is the same as the first.
    if (query.device_id) return std::unexpected("duplicate field `device_id`");
    // A bare "device_id" with no '=' gives an empty id, which the status handler treats as no id.
    query.device_id = equals == std::string_view::npos ? std::string() : form_decode(pair.substr(equals + 1));
  }
  return query;
}

std::string enrolment_device_name(const std::optional<std::string>& given, std::string_view client_ip) {
  if (given) {
    const std::string_view trimmed = support::trim_white_space(*given);
    // A name made only of white space falls through to the fallback, and a longer name is cut to
    // its first max_device_name_scalars scalar values.
    if (!trimmed.empty()) return std::string(support::take_scalars(trimmed, max_device_name_scalars));
  }
  return "Phone at " + std::string(client_ip);
}

ApiResponse<EnrollResult> pending_approval_response(std::string message, EnrollResult result) {
  return ApiResponse<EnrollResult>{true, std::move(message), std::move(result)};
}

HandlerReply handle_pairing_enroll(const ApiState& state, const PeerAddress& client, const Headers& headers,
                                   const EnrollRequest& request) {
  // Enrolment requires a pairing code that has not been used yet.
  const auto admitted = snapshot_and_authenticate(state, client, headers, false, PairingCodeRule::RequireUnused);
  if (!admitted) return admitted.error();
  if (state.headless) return forbidden_error(std::string(headless_text));

  // The pending request is timed by the pairing clock; if it cannot be created, the reply is 500.
  auto pending = new_pending_pairing(enrolment_device_name(request.device_name, client.ip), *state.pairing.clock);
  if (!pending) return ApiError{"failed to create the pairing request", 500};
  // The id and token are copied out before the pending request is moved into
  // request_desktop_approval.
  EnrollResult result{pending->device_id, pending->device_token, std::string(pending_approval)};

  const PromptOutcome outcome = request_desktop_approval(state.pairing, client.ip, state.config, state.devices,
                                                         std::move(*pending), presented_code(admitted->grant));
  if (outcome != PromptOutcome::Started) return prompt_refusal(outcome);
  return pending_approval_response(std::string(waiting_message), std::move(result));
}

HandlerReply handle_pairing_activate(const ApiState& state, const PeerAddress& client, const Headers& headers) {
  const auto admitted = snapshot_and_authenticate(state, client, headers, true, PairingCodeRule::RequireUnused);
  if (!admitted) return admitted.error();
  const state::AppConfig& config = admitted->config;
  if (state.headless) return forbidden_error(std::string(headless_text));

  // Without a new request a busy desktop also answers Started: no second prompt, yet 200.
  const PromptOutcome outcome = request_desktop_approval(state.pairing, client.ip, state.config, state.devices,
                                                         std::nullopt, presented_code(admitted->grant));
  if (outcome != PromptOutcome::Started) return prompt_refusal(outcome);
  return success(
      std::string(waiting_message),
      ActivationBody{config.allow_input_commands, config.allow_power_commands, std::string(pending_approval)});
}

HandlerReply handle_pairing_status(const ApiState& state, const PeerAddress& client, const Headers& headers,
                                   const StatusQuery& query) {
  // AllowUsed lets a phone keep polling with a code that has already been consumed.
  const auto admitted = snapshot_and_authenticate(state, client, headers, true, PairingCodeRule::AllowUsed);
  if (!admitted) return admitted.error();
  const state::AppConfig& config = admitted->config;

  // An id that is only white space counts as absent and falls through to the shared decision.
  const std::string_view device_id = query.device_id ? support::trim_white_space(*query.device_id) : std::string_view();
  PairingDecision approval;
  if (!device_id.empty()) {
    auto decision = decision_for_device(state, device_id);
    if (!decision) return decision.error();
    approval = *decision;
  } else {
    approval = *state.pairing.decision.lock();
    // Without an id, an idle decision is reported as approved when either command permission is
    // on; if both are off, it stays idle.
    if (approval == PairingDecision::idle && (config.allow_input_commands || config.allow_power_commands)) {
      approval = PairingDecision::approved;
    }
  }
  return success("pairing status", PairingStatusBody{std::string(pairing_decision_name(approval)),
                                                     config.allow_input_commands, config.allow_power_commands});
}

}  // namespace nudgelet::api
