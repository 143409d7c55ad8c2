/*
 * Tests how the security-screen command chooses between sending the Secure Attention Sequence,
 * falling back to a lock, and refusing. The fake platform exposes a scripted security screen, with
 * policy, UI access and call outcome, and a process runner. A log capture lets each test check
 * what was logged. send_secure_attention_sequence gives the raw outcome, and run_security_screen
 * wraps it in a reply, a CommandResult and log entries.
 */
#include "control/security_screen.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_platform.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace nudgelet::control {
namespace {

using support::log::Level;

// The expected texts come from describe_sas_availability itself, so the cases below check which
// text is chosen, not its wording.
const std::string needs_ui_access = describe_sas_availability(SasAvailability::NeedsUiAccess);
const std::string policy_off = describe_sas_availability(SasAvailability::PolicyOff);

class SecurityScreenTest : public ::testing::Test {
 protected:
  fakes::FakePlatform fake;
  // These references alias parts of the fake, so scripting screen or runner changes what
  // fake.platform() hands to the code under test.
  fakes::FakeSecurityScreen& screen = fake.security_screen;
  fakes::FakeProcessRunner& runner = fake.processes;
  // Captures log entries emitted during each test so they can be found by message and their fields
  // read.
  support::log::Capture log;
};

TEST_F(SecurityScreenTest, ExplanationTexts) {
  // The lengths are pinned so that any edit to either explanation text makes this test fail.
  EXPECT_EQ(support::count_scalars(policy_off), 139u);
  EXPECT_EQ(support::count_scalars(needs_ui_access), 196u);
  EXPECT_NE(policy_off.find("\"Disable or enable software Secure Attention Sequence\""), std::string::npos);
}

TEST_F(SecurityScreenTest, DecidesFromPolicyAndUiAccess) {
  struct Case {
    bool policy_allows;
    bool ui_access;
    SasOutcome outcome;
  };
  // Missing UI access wins over the policy, so the policy-off text appears only when UI access is
  // present. Only the pair true/true sends.
  const std::vector<Case> cases = {
      {true, false, SasUnavailable{needs_ui_access}},
      {false, false, SasUnavailable{needs_ui_access}},
      {false, true, SasUnavailable{policy_off}},
      {true, true, SasSent{}},
  };
  for (const auto& c : cases) {
    screen.policy_allows = c.policy_allows;
    screen.ui_access = c.ui_access;
    const int calls_before = screen.sas_calls;
    EXPECT_EQ(send_secure_attention_sequence(screen), c.outcome);
    // The fake counts SendSAS calls, so the sequence is expected to be attempted only in the case
    // whose outcome is SasSent.
    EXPECT_EQ(screen.sas_calls - calls_before, std::holds_alternative<SasSent>(c.outcome) ? 1 : 0);
  }
  screen.policy_allows = true;
  screen.ui_access = true;
  // With both checks passing, the scripted call result alone decides the failure text.
  screen.call = platform::SasCall::LibraryMissing;
  EXPECT_EQ(send_secure_attention_sequence(screen), SasOutcome(SasFailed{"this Windows installation does not provide sas.dll"}));
  screen.call = platform::SasCall::FunctionMissing;
  EXPECT_EQ(send_secure_attention_sequence(screen), SasOutcome(SasFailed{"sas.dll on this computer does not export SendSAS"}));
}

TEST_F(SecurityScreenTest, WithoutUiAccessAndNoFallbackNothingIsDone) {
  // The screen keeps the fake's defaults, which the expected needs_ui_access text shows lack UI
  // access. Headless is false and no fallback is asked for.
  auto reply = run_security_screen(fake.platform(), false, SecurityScreenFallback::None);
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.message, "security screen unavailable");
  // Fields in order are the status, the action taken, whether the fallback was used, and the
  // detail text.
  EXPECT_EQ(reply.result, (CommandResult{CommandStatus::PermissionRequired, SecurityScreenAction::None, false, needs_ui_access}));
  EXPECT_TRUE(runner.runs().empty());
  auto authorized = log.find("security screen command authorized");
  ASSERT_EQ(authorized.size(), 1u);
  EXPECT_EQ(authorized[0].target, "nudgelet_companion::app");
  EXPECT_EQ(authorized[0].field("fallback"), "None");
  auto warned = log.find("security screen command could not be completed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, Level::Warn);
  EXPECT_EQ(warned[0].field("status"), "PermissionRequired");
  EXPECT_EQ(warned[0].field("detail"), needs_ui_access);
}

TEST_F(SecurityScreenTest, LockFallbackLocksTheComputer) {
  // Same defaults as above, but with the lock fallback, which runs the power-lock program once.
  auto reply = run_security_screen(fake.platform(), false, SecurityScreenFallback::Lock);
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.message, "security screen unavailable; fallback performed");
  // The command counts as a success through the fallback, yet the detail still explains why the
  // security screen itself was unavailable.
  EXPECT_EQ(reply.result, (CommandResult{CommandStatus::Success, SecurityScreenAction::Lock, true, needs_ui_access}));
  ASSERT_EQ(runner.runs().size(), 1u);
  EXPECT_EQ(runner.runs()[0].program, "power-lock");
  auto completed = log.find("security screen command completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].field("action"), "Lock");
  EXPECT_EQ(completed[0].field("fallback_used"), "true");
  EXPECT_EQ(log.find("security screen command authorized")[0].field("fallback"), "Lock");
}

TEST_F(SecurityScreenTest, FailedLockFallbackReportsBothTexts) {
  screen.policy_allows = true;
  screen.ui_access = true;
  screen.call = platform::SasCall::FunctionMissing;
  // The lock fallback's program is made to exit with 1, after SendSAS failed because the function
  // is missing.
  runner.push_exit_code(1);
  auto reply = run_security_screen(fake.platform(), false, SecurityScreenFallback::Lock);
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.message, "security screen unavailable");
  // When both paths fail, the detail is the SAS failure text, then " Locking the computer instead
  // also failed: ", then the run error. The action stays None and the fallback flag stays false.
  EXPECT_EQ(reply.result, (CommandResult{CommandStatus::ExecutionFailed, SecurityScreenAction::None, false,
                                       "sas.dll on this computer does not export SendSAS Locking the computer "
                                       "instead also failed: power-lock exited with status exit code: 1"}));
}

TEST_F(SecurityScreenTest, SentSequenceOpensTheScreen) {
  screen.policy_allows = true;
  screen.ui_access = true;
  auto reply = run_security_screen(fake.platform(), false, SecurityScreenFallback::Lock);
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.message, "security screen opened");
  EXPECT_EQ(reply.result, (CommandResult{CommandStatus::Success, SecurityScreenAction::SecureAttentionSequence, false,
                                       "Windows accepted the Secure Attention Sequence"}));
  // A sent sequence needs no fallback, so no program runs.
  EXPECT_TRUE(runner.runs().empty());
  EXPECT_EQ(log.find("security screen command completed")[0].field("action"), "SecureAttentionSequence");
}

TEST_F(SecurityScreenTest, HeadlessTouchesNothing) {
  // Headless is true, so the command is refused before anything on the platform is touched.
  auto reply = run_security_screen(fake.platform(), true, SecurityScreenFallback::Lock);
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.message, "security screen unavailable");
  EXPECT_EQ(reply.result.status, CommandStatus::Unsupported);
  EXPECT_EQ(reply.result.action, SecurityScreenAction::None);
  EXPECT_EQ(reply.result.detail,
            "no one is signed in on this computer right now, so there is no desktop to show the security screen on");
  // No policy read, UI-access read or SendSAS call happened at all.
  EXPECT_EQ(screen.policy_reads + screen.ui_access_reads + screen.sas_calls, 0);
  EXPECT_TRUE(runner.runs().empty());
  auto refused = log.find("security screen command refused");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].field("status"), "Unsupported");
}

}  // namespace
}  // namespace nudgelet::control
