/*
 * Tests run_program and run_power_action against a fake process runner whose scripted results are
 * queued in advance. A run with a nonzero exit code becomes an error whose text names the program
 * and the code. A failure to start comes back as the original error. Each power action maps to one
 * platform program and a fixed reply.
 */
#include "control/power.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/fake_process_runner.hpp"

namespace nudgelet::control {
namespace {

class ProgramTest : public ::testing::Test {
 protected:
  fakes::FakeProcessRunner runner;
};

TEST_F(ProgramTest, DescribesExitStatuses) {
  struct Case {
    std::uint32_t code;
    std::string error;
  };
  // Codes up to 0x7FFFFFFF are expected in decimal, while codes with the top bit set (0xC0000005,
  // 0x80000000) are expected as lowercase hex with a 0x prefix.
  const std::vector<Case> cases = {
      {1190, "shutdown exited with status exit code: 1190"},
      {1, "shutdown exited with status exit code: 1"},
      {0x7FFFFFFF, "shutdown exited with status exit code: 2147483647"},
      {0xC0000005, "shutdown exited with status exit code: 0xc0000005"},
      {0x80000000, "shutdown exited with status exit code: 0x80000000"},
  };
  for (const auto& c : cases) {
    // Each queued exit code is used by exactly one run, so every case starts from a runner with a
    // single pending result.
    runner.push_exit_code(c.code);
    auto ran = run_program(runner, "shutdown", {"/r", "/t", "0"});
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error().display(), c.error);
  }
  // Once all queued codes are used, a run with no arguments succeeds.
  EXPECT_TRUE(run_program(runner, "shutdown", {}).has_value());
  // A start error is expected back unchanged, compared as an error value and not as exit-status
  // text.
  runner.push_start_error(support::Error::from_errno(2));
  auto missing = run_program(runner, "nope", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), support::Error::from_errno(2));
}

TEST_F(ProgramTest, PowerActionsRunThePlatformsProgramAndAnswer) {
  struct Case {
    SystemAction action;
    std::string program;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {SystemAction::Sleep, "power-sleep", "sleep command sent"},
      {SystemAction::Restart, "power-restart", "restart command sent"},
      {SystemAction::Shutdown, "power-shutdown", "shutdown command sent"},
      {SystemAction::Lock, "power-lock", "lock command sent"},
      {SystemAction::Logoff, "power-logoff", "logoff command sent"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_power_action(runner, c.action), c.reply);
    // The runner records every run in order, so back() is the run this case just caused.
    EXPECT_EQ(runner.runs().back().program, c.program);
  }
  // The queued code makes the next power action fail, and the error text uses the platform program
  // name, not the action.
  runner.push_exit_code(5);
  auto failed = run_power_action(runner, SystemAction::Restart);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "power-restart exited with status exit code: 5");
}

}  // namespace
}  // namespace nudgelet::control
