/*
 * Tests authenticate over the fixture's API state, driven by a manual clock. It checks which
 * presented header values match the configured API token, a pairing code or a paired device's
 * token, and how failures are counted per IP address. A failure opens a 60-second window. The 8th
 * failure inside it still answers 401 but locks the address for 60 s, a locked address gets 429
 * with the remaining seconds rounded up, and a success removes the record.
 */
#include "api/auth.hpp"

#include <gtest/gtest.h>

#include "api_fixture.hpp"

namespace nudgelet::api {
namespace {

using namespace std::chrono_literals;
using testing::ApiFixture;
using testing::test_api_token;
using testing::token;

const PeerAddress phone{"192.168.1.50", 50123};

struct AuthTest : ::testing::Test, ApiFixture {
  // Defaults are pairing codes rejected, device tokens accepted and the request coming from phone.
  // The configured token is always test_api_token.
  ApiResult<AuthGrant> auth(const Headers& headers, PairingCodeRule rule = PairingCodeRule::Reject,
                            bool accept_device_tokens = true, const PeerAddress& from = phone) {
    return authenticate(state, from, headers, test_api_token, accept_device_tokens, rule);
  }
  ApiResult<AuthGrant> wrong(const PeerAddress& from = phone) { return auth(token("wrong"), PairingCodeRule::Reject, true, from); }
  // Copies the record out so the table's lock is released before the caller looks at it. nullopt
  // means the address has no record.
  std::optional<AuthFailureRecord> record(const std::string& ip = phone.ip) {
    auto table = state.auth_failures.lock();
    const AuthFailureRecord* found = table->find(ip);
    if (found == nullptr) return std::nullopt;
    return *found;
  }
  std::uint32_t failures(const std::string& ip = phone.ip) {
    const auto r = record(ip);
    return r ? r->failures : 0;
  }
};

TEST_F(AuthTest, PresentedValueRules) {
  const std::string good(test_api_token);
  struct Case {
    const char* name;
    Headers headers;
    bool accepted;
  };
  // Matching is exact and bytewise: no trimming of blanks or tabs, no prefix match, and no control
  // or non-ASCII bytes. The header name matches in any case. Only the first x-nudgelet-token value
  // counts, so a correct second value does not rescue a wrong first one.
  const std::vector<Case> cases = {
      {"exact token", token(good), true},
      {"header name in another case", {{"X-Nudgelet-Token", good}}, true},
      {"no header", {}, false},
      {"blank in front", token(" " + good), false},
      {"blank behind", token(good + " "), false},
      {"tab behind", token(good + "\t"), false},
      {"byte 0x7f", token(good + "\x7f"), false},
      {"non-ASCII byte", token(good.substr(0, good.size() - 1) + "\xc3\xa9"), false},
      {"first value decides", {{"x-nudgelet-token", "wrong"}, {"x-nudgelet-token", good}}, false},
      {"first value decides, correct first", {{"x-nudgelet-token", good}, {"x-nudgelet-token", "\x01"}}, true},
      {"empty value", token(""), false},
      {"oversized value", token(std::string(100000, 'a')), false},
      {"prefix of the token", token(good.substr(0, 10)), false},
      {"another header", {{"authorization", good}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = auth(c.headers);
    if (c.accepted) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(result->kind, AuthGrant::Kind::ApiToken);
      EXPECT_FALSE(record().has_value());  // a success wipes the record
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), (ApiError{"unauthorized", 401}));
      // Exactly one failure is counted because the previous case's window has ended. The eleven
      // refused cases would reach an eighth failure and a lock if they shared one window.
      EXPECT_EQ(failures(), 1u);
    }
    clock->advance(61s);  // each case opens a window of its own
  }
}

TEST_F(AuthTest, EmptyConfiguredTokenMatchesNothing) {
  // An empty configured token refuses even an empty presented value. No code has been issued, so
  // AllowUsed finds nothing to match either.
  const auto result = authenticate(state, phone, token(""), "", true, PairingCodeRule::AllowUsed);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().status, 401);
}

TEST_F(AuthTest, EighthFailureLocksForSixtySeconds) {
  // Failures land at 0.0 to 0.6 s, and the 8th, at 0.7 s, locks the address until 60.7 s.
  for (int i = 1; i <= 7; ++i) {
    EXPECT_EQ(wrong().error().status, 401) << i;
    clock->advance(100ms);
  }
  EXPECT_EQ(wrong().error(), (ApiError{"unauthorized", 401}));  // the 8th still answers 401 and locks
  EXPECT_EQ(failures(), 8u);

  clock->advance(500ms);
  // At 1.2 s there are 59.5 s left, which the message rounds up to 59.
  EXPECT_EQ(wrong().error(), (ApiError{"too many failed attempts; try again in 59 seconds", 429}));
  clock->advance(500ms);  // exactly 59 s left
  EXPECT_EQ(auth(token(test_api_token)).error(),
            (ApiError{"too many failed attempts; try again in 59 seconds", 429}));  // even the right token
  EXPECT_EQ(auth({}).error().status, 429);
  EXPECT_EQ(failures(), 8u);  // nothing is counted during the lock

  // The clock is now at 60.2 s.
  clock->advance(58s + 500ms);  // 0.5 s left: rounds up to 1
  EXPECT_EQ(wrong().error().message, "too many failed attempts; try again in 1 seconds");

  clock->advance(500ms);  // the lock has run out at exactly 60 s
  // At 60.7 s the lock has just ended, so the right token succeeds and removes the record.
  ASSERT_TRUE(auth(token(test_api_token)).has_value());
  EXPECT_FALSE(record().has_value());
}

TEST_F(AuthTest, AfterTheLockAWrongTokenStartsANewWindow) {
  for (int i = 0; i < 8; ++i) {
    (void)wrong();
    clock->advance(100ms);
  }
  // Eight failures fall at 0.0 to 0.7 s with the clock then at 0.8 s. Adding 59.9 s reaches 60.7
  // s, the end of the lock that began at 0.7 s.
  clock->advance(60s - 100ms);  // 60 s after the lock began
  EXPECT_EQ(wrong().error().status, 401);
  // The old count is not continued: the first failure after the lock starts a new window at 1.
  EXPECT_EQ(failures(), 1u);
  EXPECT_EQ(wrong().error().status, 401);
}

TEST_F(AuthTest, WindowOfSixtySecondsFromTheFirstFailure) {
  // Exactly 60 s after the first failure is still within the window: the 8th then locks.
  (void)wrong();
  for (int i = 0; i < 6; ++i) (void)wrong();
  // Seven failures at 0 s plus one at exactly 60 s make eight in one window, so that 8th locks and
  // the next attempt gets 429.
  clock->advance(60s);
  (void)wrong();
  EXPECT_EQ(wrong().error().status, 429);
}

TEST_F(AuthTest, FailuresSpreadOverMoreThanSixtySecondsNeverLock) {
  for (int round = 0; round < 3; ++round) {
    // Seven failures within the window (the first of them may be the one that opened it) ...
    while (failures() < 7) {
      EXPECT_EQ(wrong().error().status, 401);
      clock->advance(8s);
    }
    // ... and the 8th 60 s and a nanosecond after the window began: it opens a new window instead.
    clock->set(*record()->window_started + 60s + 1ns);
    EXPECT_EQ(wrong().error().status, 401);
    EXPECT_EQ(failures(), 1u);
    EXPECT_FALSE(record()->locked_until.has_value());
  }
}

TEST_F(AuthTest, RecordsAreKeyedByIpAlone) {
  const PeerAddress other_port{phone.ip, 40000};
  const PeerAddress other_ip{"192.168.1.51", 50123};
  const PeerAddress v6{"fe80::1", 50123};
  // Four failures from each of two ports on the same IP add up to eight in one record, which locks
  // both ports.
  for (int i = 0; i < 4; ++i) (void)wrong(phone);
  for (int i = 0; i < 4; ++i) (void)wrong(other_port);
  EXPECT_EQ(failures(), 8u);
  EXPECT_EQ(wrong(phone).error().status, 429);
  EXPECT_EQ(wrong(other_port).error().status, 429);
  // A different IPv4 address is not locked, and an IPv6 address starts its own record at 1.
  EXPECT_TRUE(authenticate(state, other_ip, token(test_api_token), test_api_token, true, PairingCodeRule::Reject));
  EXPECT_EQ(wrong(v6).error().status, 401);
  EXPECT_EQ(failures("fe80::1"), 1u);
}

TEST_F(AuthTest, EveryCopyOfTheStateSharesTheTable) {
  // Both listeners serve copies of one state: a lock-out seen through one is seen through the other.
  const ApiState other_listener = state;
  // Eight failures through the original lock out the phone, so the copy answers the phone's next
  // attempt with 429.
  for (int i = 0; i < 8; ++i) (void)wrong();
  EXPECT_EQ(authenticate(other_listener, phone, token("x"), test_api_token, true, PairingCodeRule::Reject).error().status,
            429);
}

TEST_F(AuthTest, PairingCodeRules) {
  const std::string code = issue_code();
  const auto grant = [&](PairingCodeRule rule, bool device_tokens = true) {
    return auth(token(code), rule, device_tokens);
  };
  // Under Reject the code is just a wrong token and is counted as a failure.
  EXPECT_EQ(grant(PairingCodeRule::Reject).error().status, 401);
  EXPECT_EQ(failures(), 1u);
  EXPECT_EQ(grant(PairingCodeRule::AllowUsed).value(), (AuthGrant{AuthGrant::Kind::PairingCode, code}));
  // RequireUnused accepts a code not yet marked used, even with device tokens turned off.
  EXPECT_EQ(grant(PairingCodeRule::RequireUnused, false).value(), (AuthGrant{AuthGrant::Kind::PairingCode, code}));

  pairing.code.lock()->used = true;  // as a started prompt leaves it
  EXPECT_EQ(grant(PairingCodeRule::RequireUnused).error().status, 401);
  EXPECT_TRUE(grant(PairingCodeRule::AllowUsed).has_value());

  // 600 s and 1 ns after issue, the code matches under no rule.
  clock->advance(600s + 1ns);
  EXPECT_EQ(grant(PairingCodeRule::AllowUsed).error().status, 401);
}

TEST_F(AuthTest, DeviceTokensOnlyWhereAccepted) {
  pair_device("d-1", "phone-secret");
  // A device-token grant carries an empty second field, while a pairing-code grant carries the
  // code.
  EXPECT_EQ(auth(token("phone-secret")).value(), (AuthGrant{AuthGrant::Kind::DeviceToken, {}}));
  // With device tokens not accepted, the same secret is an ordinary wrong token and is counted.
  EXPECT_EQ(auth(token("phone-secret"), PairingCodeRule::RequireUnused, false).error().status, 401);
  EXPECT_EQ(failures(), 1u);
}

TEST_F(AuthTest, PoisonedRegistryRefusesDeviceTokensOnly) {
  pair_device("d-1", "phone-secret");
  testing::poison(devices);
  // The poisoned registry makes the device token fail and be counted, while the API token and a
  // pairing code still pass.
  EXPECT_EQ(auth(token("phone-secret")).error().status, 401);
  EXPECT_EQ(failures(), 1u);
  EXPECT_TRUE(auth(token(test_api_token)).has_value());
  const std::string code = issue_code();
  EXPECT_TRUE(auth(token(code), PairingCodeRule::AllowUsed).has_value());
}

TEST_F(AuthTest, PoisonedFailureTableIsUsedAsItIs) {
  for (int i = 0; i < 3; ++i) (void)wrong();
  testing::poison(state.auth_failures);
  (void)wrong();
  // The poisoned table keeps its three failures and counts the fourth, and the later success still
  // removes the record.
  EXPECT_EQ(failures(), 4u);
  EXPECT_TRUE(auth(token(test_api_token)).has_value());
  EXPECT_FALSE(record().has_value());
}

}  // namespace
}  // namespace nudgelet::api
