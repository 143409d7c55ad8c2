/*
 * Exercises the pairing routes (enroll, activate, status) through the whole router built over the
 * fixture's ApiState, and the status query reader on its own. PairingRoutesTest rebuilds the
 * pairing state, the failure table and the router on demand through use_pairing_state, and records
 * each desktop prompt in a mutex-guarded vector. Its helpers read back the stored pending request,
 * whether the current code is used, and the failure count for one address. TripwireClock wraps the
 * fixture's manual clock so that a test can run an action at a chosen clock reading, landing
 * between two steps of a handler. Replies are checked either as whole JSON bodies or through
 * data_text, which pulls one field out of data.
 */
#include "api/routes/pairing.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <vector>

#include "api/app.hpp"
#include "api/pairing.hpp"
#include "api_fixture.hpp"
#include "support/ids.hpp"
#include "support/json.hpp"

namespace nudgelet::api {
namespace {

using namespace std::chrono_literals;
using testing::make_request;
using testing::test_api_token;
using testing::token;

// Exact refusal texts, because the tests compare whole reply bodies built by refusal() rather than
// searching for a fragment.
constexpr std::string_view busy_text =
    "another pairing request is already waiting for approval on this computer; try again in a few seconds";
constexpr std::string_view qr_text =
    "this pairing QR code has expired or was already used; show a new pairing QR code and scan it again";
constexpr std::string_view headless_text =
    "no one is signed in on this computer right now, so pairing cannot be confirmed; open the Nudgelet tray app on "
    "the desktop and try again";
constexpr std::string_view no_desktop_text =
    "the Nudgelet tray app is not running, so pairing cannot be confirmed on this computer";

// The fixture's manual clock, which can also run an action at one chosen reading: a way to act
// between two steps of a handler.
class TripwireClock final : public support::Clock {
 public:
  explicit TripwireClock(std::shared_ptr<support::ManualClock> base) : base_(std::move(base)) {}
  // Each read counts down an armed tripwire; the read that takes the count to zero takes the
  // action out under the lock, so it fires once.
  support::Instant now() const override {
    std::function<void()> fire;
    {
      std::lock_guard lock(mutex_);
      if (reads_left_ > 0 && --reads_left_ == 0) fire = std::exchange(action_, {});
    }
    // The action runs after the lock is released, so an action that reads this clock again does
    // not block on mutex_.
    if (fire) fire();
    // The reading always comes from the base clock, so clock->advance in a test moves this clock
    // too.
    return base_->now();
  }
  // Arms the tripwire so that the n-th following read runs the action; n of 1 fires on the very
  // next read, and arming again replaces any earlier action.
  void at_reading(int n, std::function<void()> action) {
    std::lock_guard lock(mutex_);
    reads_left_ = n;
    action_ = std::move(action);
  }

 private:
  std::shared_ptr<support::ManualClock> base_;
  // Mutable because now() is const but must count reads and take the action.
  mutable std::mutex mutex_;
  mutable int reads_left_ = 0;
  mutable std::function<void()> action_;
};

struct PairingRoutesTest : ::testing::Test, testing::ApiFixture {
  // Every test starts with a desktop side present and not headless; tests that need otherwise call
  // use_pairing_state again.
  PairingRoutesTest() { use_pairing_state(false); }

  // Without a desktop no callback is passed, so the new pairing state has nobody to prompt; the
  // tripwire is handed in as its clock so at_reading counts the pairing code's own reads.
  void use_pairing_state(bool headless, bool with_desktop = true) {
    std::optional<PairingPromptCallback> callback;
    if (with_desktop) {
      callback = [this](PairingPromptRequest request) {
        std::lock_guard lock(prompts_mutex);
        prompts.push_back(std::move(request));
      };
    }
    pairing = new_pairing_state(std::move(callback), tripwire);
    // A new run's state (ApiState holds the platform by reference and so is not assigned whole).
    state.pairing = pairing;
    state.headless = headless;
    // The failure table is reset and the router rebuilt, so counts and state from an earlier case
    // in the same test do not carry over.
    state.auth_failures = AuthFailureTable{};
    router = build_api_router(state);
  }

  Response post(std::string path, Headers headers, std::string body = "{}", std::string ip = "192.168.1.50") {
    headers.emplace_back("content-type", "application/json");
    return router.handle(make_request("POST", std::move(path), std::move(headers), std::move(body), std::move(ip)));
  }
  Response enrol(std::string_view presented, std::string body = "{}", std::string ip = "192.168.1.50") {
    return post("/v1/pairing/enroll", token(presented), std::move(body), std::move(ip));
  }
  // Activation sends an empty body.
  Response activate(std::string_view presented) { return post("/v1/pairing/activate", token(presented), ""); }
  Response status(std::string_view presented, std::string query = "") {
    std::string target = "/v1/pairing/status";
    if (!query.empty()) target += "?" + query;
    return router.handle(make_request("GET", std::move(target), token(presented)));
  }

  std::size_t prompt_count() {
    std::lock_guard lock(prompts_mutex);
    return prompts.size();
  }
  // Copies the slot under its lock so the caller holds no lock afterwards.
  std::optional<PendingPairing> stored_pending() { return *pairing.pending.slot.lock(); }
  bool code_used() { return pairing.code.lock()->used; }
  void answer(PairingDecision decision) { *pairing.decision.lock() = decision; }
  std::uint32_t failures(const std::string& ip = "192.168.1.50") {
    auto table = state.auth_failures.lock();
    const AuthFailureRecord* found = table->find(ip);
    // An address with no record reads as zero failures.
    return found == nullptr ? 0 : found->failures;
  }

  // Built in the member initialisers, before the constructor body calls use_pairing_state, which
  // passes it to the pairing state.
  std::shared_ptr<TripwireClock> tripwire = std::make_shared<TripwireClock>(clock);
  std::mutex prompts_mutex;
  std::vector<PairingPromptRequest> prompts;
  Router router;
};

std::string refusal(std::string_view message) { return R"({"ok":false,"message":")" + std::string(message) + "\"}"; }

// The text of data.<key> in a reply body.
std::string data_text(const Response& response, std::string_view key) {
  // Trailing content is rejected; the two marker strings let a wrong reply show up in the failed
  // expectation instead of stopping the test.
  auto parsed = support::json::parse(response.body, support::json::Trailing::Reject);
  if (!parsed) return "<not json>";
  for (const auto& member : parsed->members) {
    if (member.key != "data") continue;
    for (const auto& field : member.value.members)
      if (field.key == key) return field.value.text;
  }
  return "<absent>";
}

// A fresh code from loopback: 200 echoing the generated id and token, the default name "Phone at "
// plus the peer, the code consumed, one prompt naming the peer and no failure recorded.
TEST_F(PairingRoutesTest, EnrolmentWithFreshCodeWaitsForTheDesktop) {
  const std::string code = issue_code();
  const Response reply = enrol(code, "{}", "127.0.0.1");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto pending = stored_pending();
  ASSERT_TRUE(pending);
  EXPECT_EQ(reply.body, R"({"ok":true,"message":"waiting for approval on the desktop","data":{"device_id":")" +
                            pending->device_id + R"(","device_token":")" + pending->device_token +
                            R"(","status":"pending_approval"}})");
  EXPECT_EQ(pending->device_name, "Phone at 127.0.0.1");
  EXPECT_TRUE(code_used());
  ASSERT_EQ(prompt_count(), 1u);
  EXPECT_EQ(prompts[0].peer, "127.0.0.1");
  EXPECT_EQ(failures("127.0.0.1"), 0u);
}

// As the cases show: null, blank (escaped tab and ideographic space) or empty names fall back to
// "Phone at ::1"; other keys are ignored; the array form takes its first element; names are
// trimmed and then cut to 48 characters, with the four-byte character counted as one.
TEST_F(PairingRoutesTest, DeviceNameRule) {
  const std::string sixty(60, 'n');
  const std::string emoji = "\xF0\x9F\x93\xB1";  // U+1F4F1, one scalar value of four bytes
  struct Case {
    std::string body;
    std::string name;
  };
  const std::vector<Case> cases = {
      {R"({"device_name":null})", "Phone at ::1"},
      {"{\"device_name\":\" \\t \\u3000\"}", "Phone at ::1"},
      {R"({"device_name":""})", "Phone at ::1"},
      {R"({"other":[1,2],"device_name":"Pixel 8"})", "Pixel 8"},
      {R"(["Pixel 8"])", "Pixel 8"},
      {"[null]", "Phone at ::1"},
      {R"({"device_name":")" + sixty + R"("})", std::string(48, 'n')},
      {R"({"device_name":"  )" + sixty + R"(  "})", std::string(48, 'n')},
      {R"({"device_name":")" + emoji + std::string(50, 'x') + R"("})", emoji + std::string(47, 'x')},
      {R"({"device_name":" )" + std::string(47, 'x') + " y" + R"("})", std::string(47, 'x') + " "},
  };
  for (const Case& c : cases) {
    // A fresh state for each case, since a second enrolment while the first prompt is open would
    // be refused as busy.
    use_pairing_state(false);
    const Response reply = enrol(test_api_token, c.body, "::1");
    ASSERT_EQ(reply.status, 200) << c.body << " " << reply.body;
    EXPECT_EQ(stored_pending()->device_name, c.name) << c.body;
  }
}

// Malformed bodies get 400 for broken syntax or 422 for a wrong shape; with an invalid token still
// no failure is counted and no prompt shown, so the body is read before authentication.
TEST_F(PairingRoutesTest, EnrolmentBodyRefusals) {
  struct Case {
    std::string body;
    std::uint16_t status;
    std::string prefix;
  };
  const std::string syntax = "Failed to parse the request body as JSON: ";
  const std::string shape = "Failed to deserialize the JSON body into the target type: ";
  const std::vector<Case> cases = {
      {"", 400, syntax},
      {"[]", 422, shape + "invalid length 0, expected struct EnrollRequest with 1 element"},
      {R"(["a","b"])", 400, syntax + "trailing characters"},
      {R"("Pixel")", 422, shape + "invalid type: string \"Pixel\", expected struct EnrollRequest"},
      {R"({"device_name":"a","device_name":"b"})", 422, shape + "duplicate field `device_name`"},
      {R"({"device_name":5})", 422, shape + "device_name: invalid type: integer `5`, expected a string"},
      // A second key and a bad element are refused as soon as they are read, before broken JSON.
      {R"({"device_name":"a","device_name":)", 422, shape + "duplicate field `device_name` at line 1 column 32"},
      {R"([5,)", 422, shape + "device_name: invalid type: integer `5`, expected a string"},
  };
  for (const Case& c : cases) {
    const Response reply = enrol("no token needed to be refused", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    // rfind at position 0 returns 0 only when the body starts with the expected prefix.
    EXPECT_EQ(reply.body.rfind(c.prefix, 0), 0u) << c.body << " -> " << reply.body;
  }
  EXPECT_EQ(failures(), 0u);
  EXPECT_EQ(prompt_count(), 0u);
}

// A paired device's token does not authorise enrolment (401, one failure counted); the API token
// does, and leaves the issued code unused.
TEST_F(PairingRoutesTest, EnrolmentGrants) {
  pair_device("phone-1", "device-token-1");
  const std::string code = issue_code();

  const Response with_device_token = enrol("device-token-1");
  EXPECT_EQ(with_device_token.status, 401);
  EXPECT_EQ(with_device_token.body, refusal("unauthorized"));
  EXPECT_EQ(failures(), 1u);

  const Response with_pairing_token = enrol(test_api_token);
  EXPECT_EQ(with_pairing_token.status, 200);
  EXPECT_FALSE(code_used());
  EXPECT_EQ(prompt_count(), 1u);
}

// An open prompt makes a second code's enrolment 429 without using the code or replacing the first
// request; after denial the 429 holds until 10 s since the prompt, at 9 s refused and at 10 s
// accepted.
TEST_F(PairingRoutesTest, BusyWhilePromptIsOpenAndWithinTenSeconds) {
  ASSERT_EQ(enrol(issue_code()).status, 200);
  const PendingPairing first = *stored_pending();

  const std::string second = issue_code();
  Response reply = enrol(second);
  EXPECT_EQ(reply.status, 429);
  EXPECT_EQ(reply.body, refusal(busy_text));
  EXPECT_FALSE(code_used());
  EXPECT_EQ(stored_pending(), first);

  answer(PairingDecision::denied);
  clock->advance(9s);
  reply = enrol(second);
  EXPECT_EQ(reply.status, 429);
  EXPECT_EQ(reply.body, refusal(busy_text));
  EXPECT_FALSE(code_used());
  EXPECT_EQ(failures(), 0u);  // the route's own 429 is no authentication failure

  clock->advance(1s);
  EXPECT_EQ(enrol(second).status, 200);
  EXPECT_EQ(prompt_count(), 2u);
}

// Replaces the code just after authentication accepted it: the enrolment is refused with the QR
// message, and neither a failure nor a pending request nor a prompt is left behind.
TEST_F(PairingRoutesTest, CodeReplacedBetweenAuthenticationAndPromptIsRefused) {
  const std::string code = issue_code();
  // Readings of the pairing clock: the code check of authentication, then the new request.
  tripwire->at_reading(2, [this] { issue_code(); });
  const Response reply = enrol(code);
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(reply.body, refusal(qr_text));
  EXPECT_EQ(failures(), 0u);
  EXPECT_FALSE(stored_pending());
  EXPECT_EQ(prompt_count(), 0u);
}

// Activating with a device token while an enrolment prompt is open answers 200 pending_approval
// with the current permission flags, and shows no second prompt.
TEST_F(PairingRoutesTest, ActivationWhilePromptIsOpenShowsNoSecondPrompt) {
  set_config([](state::AppConfig& c) { c.allow_power_commands = true; });
  pair_device("phone-1", "device-token-1");
  ASSERT_EQ(enrol(test_api_token).status, 200);

  const Response reply = activate("device-token-1");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body,
            R"({"ok":true,"message":"waiting for approval on the desktop","data":{"allow_input_commands":false,)"
            R"("allow_power_commands":true,"status":"pending_approval"}})");
  EXPECT_EQ(prompt_count(), 1u);
}

// Activation with a code uses it up and prompts but stores no pending request; the same code then
// fails with 401.
TEST_F(PairingRoutesTest, ActivationConsumesTheCodeAndRefusesItLater) {
  const std::string code = issue_code();
  ASSERT_EQ(activate(code).status, 200);
  EXPECT_TRUE(code_used());
  EXPECT_EQ(prompt_count(), 1u);
  EXPECT_FALSE(stored_pending());
  EXPECT_EQ(activate(code).status, 401);  // a used code no longer authenticates here
}

// With no desktop side both routes answer 403 before anything is consumed, so the code stays
// unused.
TEST_F(PairingRoutesTest, WithoutDesktopEnrolmentAndActivationAreForbidden) {
  use_pairing_state(false, false);
  const std::string code = issue_code();
  for (const Response& reply : {enrol(code), activate(code)}) {
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body, refusal(no_desktop_text));
  }
  EXPECT_FALSE(code_used());
}

// Headless refusal comes after authentication: valid tokens get 403 without a failure, wrong ones
// still get 401 and each counts one failure.
TEST_F(PairingRoutesTest, HeadlessRefusesAfterAuthentication) {
  use_pairing_state(true);
  for (const Response& reply : {enrol(test_api_token), activate(test_api_token)}) {
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body, refusal(headless_text));
  }
  EXPECT_EQ(failures(), 0u);
  for (const Response& reply : {enrol("wrong"), activate("wrong")}) {
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.body, refusal("unauthorized"));
  }
  EXPECT_EQ(failures(), 2u);
  EXPECT_EQ(prompt_count(), 0u);
}

// The scoped random source fails every request for bytes, so the pending request cannot be
// created: 500 and no prompt.
TEST_F(PairingRoutesTest, RandomSourceFailureDuringEnrolment) {
  support::ScopedRandomSource broken(
      [](std::span<std::byte>) -> support::Status { return support::fail(support::Error::other("no entropy")); });
  const Response reply = enrol(test_api_token);
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, refusal("failed to create the pairing request"));
  EXPECT_EQ(prompt_count(), 0u);
}

// Without a device id the reply follows the decision: idle at first, then approved once set_config
// has run, with the permission flags taken from the configuration, then pending, denied and
// approved as the state changes.
TEST_F(PairingRoutesTest, StatusWithoutDeviceIdFollowsTheDesktopDecision) {
  EXPECT_EQ(data_text(status(test_api_token), "approval"), "idle");
  set_config([](state::AppConfig& c) { c.allow_input_commands = true; });
  const Response reply = status(test_api_token);
  EXPECT_EQ(reply.body, R"({"ok":true,"message":"pairing status","data":{"approval":"approved",)"
                        R"("allow_input_commands":true,"allow_power_commands":false}})");

  ASSERT_EQ(enrol(test_api_token).status, 200);
  EXPECT_EQ(data_text(status(test_api_token), "approval"), "pending");
  answer(PairingDecision::denied);
  EXPECT_EQ(data_text(status(test_api_token), "approval"), "denied");
  answer(PairingDecision::approved);
  EXPECT_EQ(data_text(status(test_api_token), "approval"), "approved");
}

// By id: a paired device is approved, the waiting request is pending, an unknown id is denied, and
// the waiting request reads as denied once 121 s pass, beyond its 120 s life.
TEST_F(PairingRoutesTest, StatusByDeviceId) {
  pair_device("paired-phone", "device-token-1");
  ASSERT_EQ(enrol(test_api_token).status, 200);
  const std::string waiting = stored_pending()->device_id;
  answer(PairingDecision::denied);

  EXPECT_EQ(data_text(status(test_api_token, "device_id=paired-phone"), "approval"), "approved");
  // Plus and %20 decode to spaces that are trimmed away, and the extra parameters, including y
  // without a value, are ignored.
  EXPECT_EQ(data_text(status(test_api_token, "x=1&device_id=+" + waiting + "%20&y"), "approval"), "pending");
  EXPECT_EQ(data_text(status(test_api_token, "device_id=unknown"), "approval"), "denied");
  clock->advance(121s);
  EXPECT_EQ(data_text(status(test_api_token, "device_id=" + waiting), "approval"), "denied");
  EXPECT_EQ(data_text(status("device-token-1", "device_id=paired-phone"), "approval"), "approved");
}

// Ids that are empty or only whitespace after decoding, or a bare key, count as no id, so the
// reply follows the pending decision.
TEST_F(PairingRoutesTest, StatusWithBlankDeviceIdIsAboutTheDecision) {
  ASSERT_EQ(enrol(test_api_token).status, 200);
  for (const std::string query : {"device_id=", "device_id=%20", "device_id=+%09", "device_id"}) {
    EXPECT_EQ(data_text(status(test_api_token, query), "approval"), "pending") << query;
  }
}

// A repeated key is refused with a plain-text 400 before authentication, so no failure is counted.
TEST_F(PairingRoutesTest, StatusRefusesDeviceIdTwice) {
  const Response reply = status(test_api_token, "device_id=a&device_id=b");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "Failed to deserialize query string: duplicate field `device_id`");
  EXPECT_EQ(failures(), 0u);
}

// A used code still authenticates status polls up to exactly 600 s after issue and not 1 ns
// longer.
TEST_F(PairingRoutesTest, StatusAcceptsAUsedCodeUntilItExpires) {
  const std::string code = issue_code();
  ASSERT_EQ(enrol(code).status, 200);
  clock->advance(600s);
  EXPECT_EQ(status(code).status, 200);
  clock->advance(1ns);
  const Response reply = status(code);
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(reply.body, refusal("unauthorized"));
}

// With the device registry poisoned, only a lookup by id fails with 500; without an id the request
// still succeeds.
TEST_F(PairingRoutesTest, StatusWithPoisonedRegistry) {
  testing::poison(devices);
  const Response reply = status(test_api_token, "device_id=some-phone");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, refusal("failed to access the paired-device registry"));
  EXPECT_EQ(status(test_api_token).status, 200);  // without an id the registry is not needed
}

// As the cases show: plus becomes a space and %2B a plus, malformed escapes stay as written, empty
// pairs are skipped, the key is decoded too, and only the first '=' splits key from value.
TEST(StatusQueryReading, FormDecoding) {
  struct Case {
    std::string_view query;
    std::optional<std::string> device_id;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"other=1", std::nullopt},
      {"device_id=a+b%2Bc", "a b+c"},
      {"device_id=%zz%4", "%zz%4"},
      {"&&device_id=x&", "x"},
      {"device%5Fid=x", "x"},
      {"device_id=%FF", "\xEF\xBF\xBD"},
      {"device_id=a=b", "a=b"},
  };
  for (const Case& c : cases) {
    const auto query = read_status_query(c.query);
    ASSERT_TRUE(query) << c.query;
    EXPECT_EQ(query->device_id, c.device_id) << c.query;
  }
}

}  // namespace
}  // namespace nudgelet::api
