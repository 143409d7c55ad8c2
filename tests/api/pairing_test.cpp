/*
 * Tests the pairing state functions directly, without HTTP: issuing and checking codes, the
 * outcomes of request_desktop_approval, and approving, peeking and clearing the pending request.
 * PairingTest owns a manual clock, an in-memory configuration and device registry, and a pairing
 * state whose prompt callback records each request under a mutex. enrol passes a freshly made
 * pending request and an optional code, activate passes no request, and time moves only through
 * clock->advance. That lets each limit be hit exactly: 600 s for a code, 120 s for a pending
 * request, 10 s between prompts. Further tests cover concurrent enrolments, poisoned locks, random
 * source failure and constant_time_eq.
 */
#include "api/pairing.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "state/devices.hpp"
#include "support/ids.hpp"
#include "support/log.hpp"
#include "support/temp_dir.hpp"

namespace nudgelet::api {
namespace {

using namespace std::chrono_literals;

struct PairingTest : ::testing::Test {
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  state::SharedConfig config{state::default_config()};
  state::SharedDevices devices{state::DeviceRegistry{}};  // no path: memory only
  std::mutex prompts_mutex;
  std::vector<PairingPromptRequest> prompts;
  PairingState pairing = new_pairing_state(
      [this](PairingPromptRequest request) {
        std::lock_guard lock(prompts_mutex);
        prompts.push_back(std::move(request));
      },
      clock);

  // Unwrapped with value(); the tests here expect creating a request to succeed.
  PendingPairing pending(std::string name = "Pixel") { return new_pending_pairing(std::move(name), *clock).value(); }

  // Passing nullopt as the code stands for a request authenticated by the pairing token rather
  // than a code.
  PromptOutcome enrol(std::optional<std::string> code, std::string name = "Pixel") {
    return request_desktop_approval(pairing, "192.168.1.50", config, devices, pending(std::move(name)),
                                    std::move(code));
  }
  PromptOutcome activate(std::optional<std::string> code) {
    return request_desktop_approval(pairing, "192.168.1.50", config, devices, std::nullopt, std::move(code));
  }
  // The desktop user's answer to the open prompt.
  void answer(PairingDecision decision) { *pairing.decision.lock() = decision; }
  PairingDecision decision() { return *pairing.decision.lock(); }
  std::optional<PendingPairing> stored_pending() { return *pairing.pending.slot.lock(); }
  bool code_used() { return pairing.code.lock()->used; }
  std::size_t prompt_count() {
    std::lock_guard lock(prompts_mutex);
    return prompts.size();
  }
};

// True for 36 characters with hyphens at 8, 13, 18 and 23, lowercase hex elsewhere, and '4' at
// index 14, the version digit of a random UUID.
bool is_uuid_text(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen != (text[i] == '-')) return false;
    if (!hyphen && !((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f'))) return false;
  }
  return text[14] == '4';
}

TEST_F(PairingTest, NewStateIsIdleWithNothingHeld) {
  EXPECT_EQ(decision(), PairingDecision::idle);
  EXPECT_FALSE(stored_pending());
  EXPECT_FALSE(pairing.code.lock()->code);
  EXPECT_FALSE(*pairing.last_prompt_at.lock());
  // An empty string is not valid even though no code has been issued.
  EXPECT_FALSE(pairing_code_valid(pairing, ""));
  EXPECT_EQ(pairing_decision_name(PairingDecision::denied), "denied");
}

// Validity includes the 600 s mark itself: valid at 600 s, invalid 1 ns later.
TEST_F(PairingTest, CodeIsValidForExactly600Seconds) {
  const std::string code = issue_pairing_code(pairing).value();
  EXPECT_TRUE(is_uuid_text(code));
  clock->advance(600s);
  EXPECT_TRUE(pairing_code_unused_valid(pairing, code));
  EXPECT_TRUE(pairing_code_valid(pairing, code));
  clock->advance(1ns);
  EXPECT_FALSE(pairing_code_unused_valid(pairing, code));
  EXPECT_FALSE(pairing_code_valid(pairing, code));
}

// Issuing replaces the code at once: the first no longer checks as valid and is rejected for
// enrolment.
TEST_F(PairingTest, NewCodeReplacesTheOldOneAtOnce) {
  const std::string first = issue_pairing_code(pairing).value();
  const std::string second = issue_pairing_code(pairing).value();
  EXPECT_NE(first, second);
  EXPECT_FALSE(pairing_code_valid(pairing, first));
  EXPECT_TRUE(pairing_code_unused_valid(pairing, second));
  EXPECT_EQ(enrol(first), PromptOutcome::CodeRejected);
}

TEST_F(PairingTest, CodeChecksCompareWholeValue) {
  const std::string code = issue_pairing_code(pairing).value();
  std::string last_differs = code;
  // Changes the last character to one that surely differs: 'a' becomes 'b', anything else becomes
  // 'a'.
  last_differs.back() = last_differs.back() == 'a' ? 'b' : 'a';
  for (const std::string& wrong :
       {std::string(), last_differs, code + "0", code.substr(1), std::string(code.size(), 'x')}) {
    EXPECT_FALSE(pairing_code_valid(pairing, wrong)) << wrong;
    EXPECT_FALSE(pairing_code_unused_valid(pairing, wrong)) << wrong;
  }
}

// Started marks the code used while keeping it valid for status polls, stores the request, sets
// the decision to pending and stamps last_prompt_at. The prompt shares the same decision, pending,
// config and device slots, so the desktop's answer reaches this state.
TEST_F(PairingTest, StartedPromptConsumesCodeStoresRequestAndCallsDesktop) {
  support::log::Capture log;
  const std::string code = issue_pairing_code(pairing).value();
  const PendingPairing request = pending("Pixel 8");
  ASSERT_EQ(request_desktop_approval(pairing, "fe80::1", config, devices, request, code), PromptOutcome::Started);

  EXPECT_TRUE(code_used());
  EXPECT_TRUE(pairing_code_valid(pairing, code));  // still good for polling the status
  EXPECT_FALSE(pairing_code_unused_valid(pairing, code));
  EXPECT_EQ(stored_pending(), request);
  EXPECT_EQ(decision(), PairingDecision::pending);
  EXPECT_EQ(*pairing.last_prompt_at.lock(), clock->now());

  ASSERT_EQ(prompt_count(), 1u);
  const PairingPromptRequest& prompt = prompts[0];
  EXPECT_EQ(prompt.peer, "fe80::1");
  EXPECT_TRUE(prompt.decision.same_as(pairing.decision));
  EXPECT_TRUE(prompt.pending.slot.same_as(pairing.pending.slot));
  EXPECT_TRUE(prompt.config.same_as(config));
  EXPECT_TRUE(prompt.devices.same_as(devices));

  const auto events = log.find("Nudgelet showing a pairing confirmation prompt on the desktop");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, support::log::Level::Info);
  EXPECT_EQ(events[0].target, "nudgelet_companion::pairing");
  EXPECT_EQ(events[0].field("peer"), "fe80::1");
}

// Without a callback both kinds of request answer NoDesktop and change nothing: code, slot,
// timestamp and decision stay as issued.
TEST_F(PairingTest, NoDesktopSideChangesNothing) {
  PairingState headless = new_pairing_state(std::nullopt, clock);
  const std::string code = issue_pairing_code(headless).value();
  EXPECT_EQ(request_desktop_approval(headless, "10.0.0.2", config, devices, pending(), code), PromptOutcome::NoDesktop);
  EXPECT_EQ(request_desktop_approval(headless, "10.0.0.2", config, devices, std::nullopt, code),
            PromptOutcome::NoDesktop);
  EXPECT_FALSE(headless.code.lock()->used);
  EXPECT_FALSE(*headless.pending.slot.lock());
  EXPECT_FALSE(*headless.last_prompt_at.lock());
  EXPECT_EQ(*headless.decision.lock(), PairingDecision::idle);
}

// While the decision is pending, enrolment is busy even 30 s later; activation reports Started
// without a prompt or using the code, and the first request stays stored.
TEST_F(PairingTest, OpenPromptMakesEnrolmentBusyAndActivationAStartWithoutChanges) {
  const std::string first = issue_pairing_code(pairing).value();
  ASSERT_EQ(enrol(first, "First"), PromptOutcome::Started);
  clock->advance(30s);  // well past the spacing: only the open prompt stands in the way
  const std::string second = issue_pairing_code(pairing).value();

  EXPECT_EQ(enrol(second, "Second"), PromptOutcome::Busy);
  EXPECT_EQ(activate(second), PromptOutcome::Started);
  EXPECT_FALSE(code_used());
  EXPECT_EQ(stored_pending()->device_name, "First");
  EXPECT_EQ(prompt_count(), 1u);
}

// Spacing runs from the last prompt: at 9999 ms enrolment is busy, at 10000 ms it starts a second
// prompt.
TEST_F(PairingTest, PromptsAreAtLeastTenSecondsApart) {
  const std::string first = issue_pairing_code(pairing).value();
  ASSERT_EQ(enrol(first), PromptOutcome::Started);
  answer(PairingDecision::denied);

  const std::string second = issue_pairing_code(pairing).value();
  clock->advance(9999ms);
  EXPECT_EQ(enrol(second), PromptOutcome::Busy);
  EXPECT_EQ(activate(second), PromptOutcome::Started);  // answered as started, but nothing shown
  EXPECT_FALSE(code_used());
  EXPECT_EQ(prompt_count(), 1u);

  clock->advance(1ms);
  EXPECT_EQ(enrol(second), PromptOutcome::Started);
  EXPECT_EQ(prompt_count(), 2u);
}

// Once its prompt was answered, a used code is rejected for both enrolment and activation.
TEST_F(PairingTest, UsedCodeIsRejectedAfterItsPromptWasAnswered) {
  const std::string code = issue_pairing_code(pairing).value();
  ASSERT_EQ(enrol(code), PromptOutcome::Started);
  answer(PairingDecision::approved);
  clock->advance(10s);
  EXPECT_EQ(enrol(code), PromptOutcome::CodeRejected);
  EXPECT_EQ(activate(code), PromptOutcome::CodeRejected);
}

// A wrong code changes nothing: the kept request, the denial and the fresh code's unused state all
// remain, and the fresh code still starts a prompt.
TEST_F(PairingTest, RejectedCodeLeavesSpacingUntouched) {
  const std::string code = issue_pairing_code(pairing).value();
  const PendingPairing kept = pending("Kept");
  ASSERT_EQ(request_desktop_approval(pairing, "10.0.0.2", config, devices, kept, code), PromptOutcome::Started);
  answer(PairingDecision::denied);
  clock->advance(10s);
  const std::string fresh = issue_pairing_code(pairing).value();
  EXPECT_EQ(enrol("not-the-code"), PromptOutcome::CodeRejected);
  EXPECT_EQ(stored_pending(), kept);
  EXPECT_EQ(decision(), PairingDecision::denied);
  EXPECT_FALSE(code_used());
  EXPECT_EQ(enrol(fresh), PromptOutcome::Started);
}

TEST_F(PairingTest, ExpiredCodeIsRejected) {
  const std::string code = issue_pairing_code(pairing).value();
  clock->advance(600s + 1ns);
  EXPECT_EQ(enrol(code), PromptOutcome::CodeRejected);
}

// Nothing names the issued code, so it stays unused.
TEST_F(PairingTest, WithoutACodeNothingIsConsumed) {
  ASSERT_TRUE(issue_pairing_code(pairing));
  EXPECT_EQ(enrol(std::nullopt), PromptOutcome::Started);  // the pairing token was presented
  EXPECT_FALSE(code_used());
}

// Activation sets the decision to pending and prompts but stores no pending request.
TEST_F(PairingTest, ActivationPromptsOverWhateverIsPending) {
  ASSERT_EQ(activate(std::nullopt), PromptOutcome::Started);
  EXPECT_FALSE(stored_pending());
  EXPECT_EQ(decision(), PairingDecision::pending);
  EXPECT_EQ(prompt_count(), 1u);
}

// A denied request 200 s old, beyond its 120 s life, is replaced by the next enrolment.
TEST_F(PairingTest, NewEnrolmentReplacesAnUnansweredExpiredRequest) {
  ASSERT_EQ(enrol(std::nullopt, "Old"), PromptOutcome::Started);
  answer(PairingDecision::denied);
  clock->advance(200s);
  ASSERT_EQ(enrol(std::nullopt, "New"), PromptOutcome::Started);
  EXPECT_EQ(stored_pending()->device_name, "New");
}

// Eight simultaneous enrolments: exactly one is Started and only one prompt reaches the desktop.
TEST_F(PairingTest, TwoEnrolmentsAtOnceStartOnePrompt) {
  std::vector<PromptOutcome> outcomes(8);
  std::vector<std::thread> threads;
  for (auto& outcome : outcomes) {
    threads.emplace_back([&] { outcome = enrol(std::nullopt); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), PromptOutcome::Started), 1);
  EXPECT_EQ(prompt_count(), 1u);
}

// At exactly 120 s the request is still live; approving it adds it to the registry with the token
// stored only as its SHA-256 hash, and empties the slot.
TEST_F(PairingTest, ApproveRegistersValidRequestAndClearsIt) {
  ASSERT_EQ(enrol(std::nullopt, "Pixel"), PromptOutcome::Started);
  const PendingPairing request = *stored_pending();
  clock->advance(120s);
  EXPECT_EQ(peek_pending_device_name(pairing.pending), "Pixel");
  EXPECT_TRUE(pending_pairing_matches(pairing.pending, request.device_id));

  const auto approved = approve_pending_pairing(prompts[0].pending, devices);
  // The outer result is success and the inner value holds the approved request.
  ASSERT_TRUE(approved && *approved);
  EXPECT_EQ(**approved, request);
  EXPECT_FALSE(stored_pending());
  auto registry = devices.lock();
  ASSERT_EQ(registry->devices.size(), 1u);
  EXPECT_EQ(registry->devices[0].id, request.device_id);
  EXPECT_EQ(registry->devices[0].name, "Pixel");
  EXPECT_EQ(registry->devices[0].token_sha256, state::hash_token(request.device_token));
}

// A device list that cannot be written (here a folder where the file goes, as a full disk or a
// read-only folder refuse it): the phone is not paired, and its request is settled, not waiting.
TEST_F(PairingTest, ApprovalWhoseDeviceCannotBeStoredFailsAndEndsTheRequest) {
  testing::TempDir dir;
  const std::filesystem::path file = dir.path() / "nudgelet.devices.json";
  // A directory at the file's own path, with a child so it is not empty, makes writing the device
  // list fail.
  std::filesystem::create_directories(file / "blocker");
  devices.lock()->path = file;
  ASSERT_EQ(enrol(std::nullopt, "Pixel"), PromptOutcome::Started);
  const PendingPairing request = *stored_pending();

  const auto approved = approve_pending_pairing(prompts[0].pending, devices);
  ASSERT_FALSE(approved);
  EXPECT_FALSE(approved.error().display().empty());
  EXPECT_FALSE(stored_pending());
  EXPECT_FALSE(pending_pairing_matches(pairing.pending, request.device_id));
  auto registry = devices.lock();
  EXPECT_TRUE(registry->devices.empty());
  EXPECT_FALSE(state::find_device_by_token(*registry, request.device_token));
}

// 1 ns past 120 s the request cannot be approved, peeked or matched, yet the slot still holds it.
TEST_F(PairingTest, ExpiredRequestIsNeitherApprovedNorSeenButStays) {
  ASSERT_EQ(enrol(std::nullopt), PromptOutcome::Started);
  const PendingPairing request = *stored_pending();
  clock->advance(120s + 1ns);
  EXPECT_FALSE(*approve_pending_pairing(pairing.pending, devices));
  EXPECT_FALSE(peek_pending_device_name(pairing.pending));
  EXPECT_FALSE(pending_pairing_matches(pairing.pending, request.device_id));
  EXPECT_TRUE(devices.lock()->devices.empty());
  EXPECT_EQ(stored_pending(), request);
}

// Matching compares the whole id exactly: case, length and emptiness all count, and after clearing
// nothing matches or can be approved.
TEST_F(PairingTest, PendingMatchIsExact) {
  ASSERT_EQ(enrol(std::nullopt), PromptOutcome::Started);
  const std::string id = stored_pending()->device_id;
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(pending_pairing_matches(pairing.pending, id));
  EXPECT_FALSE(pending_pairing_matches(pairing.pending, upper));
  EXPECT_FALSE(pending_pairing_matches(pairing.pending, id.substr(1)));
  EXPECT_FALSE(pending_pairing_matches(pairing.pending, ""));
  clear_pending_pairing(pairing.pending);
  EXPECT_FALSE(pending_pairing_matches(pairing.pending, id));
  EXPECT_FALSE(*approve_pending_pairing(pairing.pending, devices));
}

TEST_F(PairingTest, PoisonedSlotsAreUsedRegardless) {
  // Throws while a guard is held, so the guard is released during unwinding; afterwards issuing,
  // checking, enrolling and peeking must still work.
  auto poison = [](const auto& shared) {
    try {
      auto guard = shared.lock();
      throw 1;
    } catch (int) {
    }
  };
  poison(pairing.code);
  poison(pairing.decision);
  poison(pairing.pending.slot);
  poison(pairing.last_prompt_at);
  const std::string code = issue_pairing_code(pairing).value();
  EXPECT_TRUE(pairing_code_unused_valid(pairing, code));
  EXPECT_EQ(enrol(code), PromptOutcome::Started);
  EXPECT_TRUE(peek_pending_device_name(pairing.pending));
}

// A failing random source gives errors prefixed by the operation, and the code issued before the
// failure stays valid and unused.
TEST_F(PairingTest, RandomSourceFailureIsAnOrderlyError) {
  const std::string kept = issue_pairing_code(pairing).value();
  support::ScopedRandomSource broken([](std::span<std::byte>) -> support::Status {
    return support::fail(support::Error::other("random source refused"));
  });
  const auto code = issue_pairing_code(pairing);
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().display(), "failed to issue a pairing code: random source refused");
  EXPECT_TRUE(pairing_code_unused_valid(pairing, kept));  // the shown code stays in use
  const auto request = new_pending_pairing("Pixel", *clock);
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error().display(), "failed to create a pairing request: random source refused");
}

// Equal only for the same length and bytes, embedded NUL bytes included; as the first case shows,
// two empty strings compare unequal.
TEST(ConstantTimeEq, Cases) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  for (const Case& c : std::vector<Case>{
           {"", "", false},
           {"abc", "abc", true},
           {"abcd", "abce", false},
           {"abc", "abcd", false},
           {"abcd", "abc", false},
           {"x", "", false},
           {"", "x", false},
           {std::string_view("a\0b", 3), std::string_view("a\0b", 3), true},
           {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
       }) {
    EXPECT_EQ(constant_time_eq(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace nudgelet::api
