#pragma once
// Token authentication of the protected routes and the per-client failure lock-out.
//
// The header "x-nudgelet-token" (first value, every byte a tab or 0x20..0x7E, used as sent) is
// matched against the pairing token, then the current pairing code (by the route's rule), then
// paired phones' tokens. Within 60 s of a client address's first failure, the 8th failure locks
// the address for 60 s; while locked every request is refused 429 without being counted. A
// success clears the address's record.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/app.hpp"
#include "api/http.hpp"
#include "api/replies.hpp"

namespace nudgelet::api {

enum class PairingCodeRule : std::uint8_t {
  Reject = 0,         // never
  AllowUsed = 1,      // a valid code, used or not (pairing status)
  RequireUnused = 2,  // a valid code not yet used (enrolment, activation)
};

struct AuthGrant {
  enum class Kind : std::uint8_t { ApiToken, PairingCode, DeviceToken };
  Kind kind = Kind::ApiToken;
  std::string pairing_code;  // the presented code; set for Kind::PairingCode only
  bool operator==(const AuthGrant&) const = default;
};

inline constexpr std::string_view token_header = "x-nudgelet-token";

// A grant, or 429 "too many failed attempts; try again in N seconds" / 401 "unauthorized".
// `api_token` is the pairing token of the snapshot the handler took.
ApiResult<AuthGrant> authenticate(const ApiState& state, const PeerAddress& client, const Headers& headers,
                                  std::string_view api_token, bool accept_device_tokens, PairingCodeRule rule);

// What a protected route works on once the caller is let in: the request's own configuration
// snapshot and what the presented token matched.
struct Authenticated {
  state::AppConfig config;
  AuthGrant grant;
};

// The start of every protected route: the snapshot (500 "failed to access application config"),
// then `authenticate` against the snapshot's pairing token with the route's arguments.
ApiResult<Authenticated> snapshot_and_authenticate(const ApiState& state, const PeerAddress& client,
                                                   const Headers& headers, bool accept_device_tokens,
                                                   PairingCodeRule rule);

}  // namespace nudgelet::api
