/*
 * Authenticates a request against the credentials a route accepts and keeps each client address's
 * failure record. authenticate first refuses an address under a current lock, then reads the token
 * header and tries the pairing token, the pairing code and paired devices' tokens, in that order.
 * A match erases the address's record and anything else counts one failure. The failure table lock
 * is released before matching, and the device registry is locked only for its lookup.
 * snapshot_and_authenticate takes the configuration snapshot first, so the token compared is the
 * one the handler later works with.
 */
#include "api/auth.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "api/pairing.hpp"
#include "state/devices.hpp"
#include "support/text.hpp"

namespace nudgelet::api {

namespace {

// The first value of the token header, when every byte of it is a tab or printable ASCII.
std::optional<std::string_view> presented_token(const Headers& headers) {
  // Only the first header whose name matches ignoring case counts: if it holds an unreadable byte,
  // for example "abc\n", the search ends with no token instead of trying a later header.
  for (const auto& [name, value] : headers) {
    if (!support::equals_ignoring_ascii_case(name, token_header)) continue;
    const bool readable = std::all_of(value.begin(), value.end(), [](char c) {
      const auto b = static_cast<unsigned char>(c);
      return b == 0x09 || (b >= 0x20 && b <= 0x7E);
    });
    if (!readable) return std::nullopt;
    return std::string_view(value);
  }
  return std::nullopt;
}

ApiError lock_out_error(support::Duration remaining) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(remaining).count();
  // duration_cast truncates, so 400 ms left gives 0; raising it to 1 keeps the message from saying
  // "0 seconds".
  if (seconds < 1) seconds = 1;
  return too_many_requests_error("too many failed attempts; try again in " + std::to_string(seconds) + " seconds");
}

// Whether the value matches anything the route accepts.
std::optional<AuthGrant> match(const ApiState& state, std::string_view value, std::string_view api_token,
                               bool accept_device_tokens, PairingCodeRule rule) {
  // The pairing token is tried first, so a value equal to it grants ApiToken even if it would also
  // pass as a code.
  if (constant_time_eq(value, api_token)) return AuthGrant{AuthGrant::Kind::ApiToken, {}};

  // Under PairingCodeRule::Reject the pairing state is never consulted.
  const bool code_ok = rule == PairingCodeRule::AllowUsed       ? pairing_code_valid(state.pairing, value)
                       : rule == PairingCodeRule::RequireUnused ? pairing_code_unused_valid(state.pairing, value)
                                                                : false;
  // The grant carries the presented code for the handler to use.
  if (code_ok) return AuthGrant{AuthGrant::Kind::PairingCode, std::string(value)};

  if (accept_device_tokens) {
    std::optional<std::string> device;
    {
      auto registry = state.devices.lock();
      // A poisoned registry makes device tokens unusable.
      if (!registry.poisoned()) device = state::find_device_by_token(*registry, value);
    }
    if (device) return AuthGrant{AuthGrant::Kind::DeviceToken, {}};
  }
  return std::nullopt;
}

void record_success(const ApiState& state, const std::string& ip) {
  auto table = state.auth_failures.lock();  // used even when poisoned
  table->erase(ip);
}

void record_failure(const ApiState& state, const std::string& ip) {
  auto table = state.auth_failures.lock();  // used even when poisoned
  // The failure is stamped with the injected clock, so the window and lock follow whatever clock
  // the state holds.
  table->count_failure(ip, state.clock->now());
}

}  // namespace

ApiResult<AuthGrant> authenticate(const ApiState& state, const PeerAddress& client, const Headers& headers,
                                  std::string_view api_token, bool accept_device_tokens, PairingCodeRule rule) {
  {
    auto table = state.auth_failures.lock();  // used even when poisoned
    const AuthFailureRecord* record = table->find(client.ip);
    const support::Instant now = state.clock->now();
    // Returning here, before the token is read, means even a correct token is refused while locked
    // and cannot clear the lock early.
    if (record && record->locked_at(now)) return std::unexpected(lock_out_error(*record->locked_until - now));
  }

  std::optional<AuthGrant> grant;
  // Without a readable token header the grant stays empty and the request counts as a failure.
  if (const auto value = presented_token(headers)) grant = match(state, *value, api_token, accept_device_tokens, rule);

  if (grant) {
    record_success(state, client.ip);
    return std::move(*grant);
  }
  record_failure(state, client.ip);
  return std::unexpected(unauthorized_error("unauthorized"));
}

ApiResult<Authenticated> snapshot_and_authenticate(const ApiState& state, const PeerAddress& client,
                                                   const Headers& headers, bool accept_device_tokens,
                                                   PairingCodeRule rule) {
  auto config = snapshot_config_for_api(state.config);
  // A failed snapshot returns before authentication, so it gives 500 and records neither a success
  // nor a failure.
  if (!config) return std::unexpected(std::move(config.error()));
  auto grant = authenticate(state, client, headers, config->api_token, accept_device_tokens, rule);
  if (!grant) return std::unexpected(std::move(grant.error()));
  return Authenticated{std::move(*config), std::move(*grant)};
}

}  // namespace nudgelet::api
