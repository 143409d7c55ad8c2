#pragma once
// Per-client bookkeeping of failed authentications, keyed by the client's IP address text.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "support/clock.hpp"
#include "support/shared.hpp"

namespace nudgelet::api {

struct AuthFailureRecord {
  std::optional<support::Instant> window_started;  // start of the current counting window
  std::optional<support::Instant> locked_until;    // refused until then; a past instant has no effect
  std::uint32_t failures = 0;                      // failures counted in the current window
  bool operator==(const AuthFailureRecord&) const = default;
};

// Behind a mutex of its own, shared by every copy of one ApiState.
using AuthFailureTable = support::Shared<std::map<std::string, AuthFailureRecord, std::less<>>>;

}  // namespace nudgelet::api
