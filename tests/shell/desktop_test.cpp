/*
 * Tests the desktop helpers against a fake desktop integration and a process runner that records
 * its calls. The helpers covered are startup registration, the single-instance lock, the yes/no
 * dialog and opening a folder in the file manager. The fake answers dialogs from a script and
 * reports a file manager that is set per case: its exit status may or may not tell the outcome.
 * The runner returns a fixed exit code, or fails with a start error set per case.
 */
#include "shell/desktop.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_desktop_integration.hpp"
#include "platform/os_files.hpp"
#include "platform/process_runner.hpp"

namespace nudgelet::shell {
namespace {

// Records what it is asked to run and ends every program with `exit_code`, or starts none.
struct RecordingRunner final : platform::ProcessRunner {
  // Records the call under the mutex before anything can fail, so a program that could not be
  // started still shows in runs.
  support::Result<platform::ExitStatus> run(std::string_view program,
                                            const std::vector<std::string>& arguments) override {
    std::lock_guard lock(mutex);
    runs.push_back({std::string(program), arguments});
    if (start_error) return support::fail(*start_error);
    // Every program that starts ends with the code held in exit_code; the test sets that code
    // before each call.
    return platform::ExitStatus{platform::ExitStatus::Kind::Code, exit_code};
  }
  platform::ProgramInvocation power_program(platform::PowerAction) const override { return {}; }
  std::mutex mutex;
  std::vector<platform::ProgramInvocation> runs;
  std::uint32_t exit_code = 0;
  // When set, run fails with this error instead of returning an exit status, standing for a
  // program that could not be started.
  std::optional<support::Error> start_error;
};

struct DesktopTest : ::testing::Test {
  fakes::FakeDesktopIntegration desktop;
  RecordingRunner runner;
};

// Enabling registers the path that current_exe reports for the running program, and disabling
// leaves no entry at all.
TEST_F(DesktopTest, SyncRegistersTheRunningExecutable) {
  ASSERT_TRUE(sync_startup_registration(desktop, true));
  EXPECT_EQ(desktop.startup_entry(), platform::current_exe().value());
  ASSERT_TRUE(sync_startup_registration(desktop, false));
  EXPECT_EQ(desktop.startup_entry(), std::nullopt);

  // The backend's failure text reaches the caller as it stands.
  desktop.fail_launch_on_startup(support::Error::other("failed to enable Nudgelet startup registration: error 5"));
  const auto failed = sync_startup_registration(desktop, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "failed to enable Nudgelet startup registration: error 5");
}

TEST_F(DesktopTest, SingleInstanceLockIsHeldUntilReleased) {
  // A second acquire while the first is held still succeeds as a call but yields an empty
  // optional, which is how a caller learns that another instance runs. After release, a new
  // acquire gets the lock again.
  auto first = acquire_single_instance(desktop);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->has_value());
  auto second = acquire_single_instance(desktop);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_value());
  (*first)->release();
  auto third = acquire_single_instance(desktop);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->has_value());
}

TEST_F(DesktopTest, ConfirmIsTrueOnlyForYes) {
  desktop.script_answers({true, false});
  EXPECT_TRUE(confirm_dialog(desktop, "Nudgelet", "Really?"));
  EXPECT_FALSE(confirm_dialog(desktop, "Nudgelet", "Really?"));
  // Script used up: the dialog could not be shown.
  EXPECT_FALSE(confirm_dialog(desktop, "Nudgelet", "Really?"));
  // Each of the three calls is recorded with its title and message, the one past the end of the
  // script included.
  EXPECT_EQ(desktop.dialogs().size(), 3u);
  EXPECT_EQ(desktop.dialogs()[0], (std::pair<std::string, std::string>{"Nudgelet", "Really?"}));
}

// A path the fake can make canonical is handed to the file manager in that form; a path it cannot,
// such as a missing folder, is handed over unchanged instead of failing.
TEST_F(DesktopTest, OpenFolderRunsFileManagerWithCanonicalPathElseAsGiven) {
  desktop.set_canonical("/data/./folder", "/data/folder");
  ASSERT_TRUE(open_in_explorer(desktop, runner, "/data/./folder"));
  ASSERT_TRUE(open_in_explorer(desktop, runner, "/missing/folder"));
  ASSERT_EQ(runner.runs.size(), 2u);
  EXPECT_EQ(runner.runs[0], (platform::ProgramInvocation{"fake-file-manager", {"/data/folder"}}));
  EXPECT_EQ(runner.runs[1], (platform::ProgramInvocation{"fake-file-manager", {"/missing/folder"}}));
}

// The exit status counts only when the file manager is marked as telling the outcome by it. Then
// code 1 fails, with the program name and status in the text, while with the mark off code 1 still
// succeeds. A start error fails in both modes and keeps its text unchanged.
TEST_F(DesktopTest, OpenFolderCountsTheExitStatusOnlyWhereItTellsTheOutcome) {
  struct Case {
    bool exit_status_tells_outcome;
    std::uint32_t exit_code;
    bool starts;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {true, 0, true, std::nullopt},
      {true, 1, true, "fake-file-manager exited with status exit code: 1"},
      {false, 1, true, std::nullopt},  // as Explorer exits after the window opened
      {false, 0, true, std::nullopt},
      {false, 0, false, "The system cannot find the file specified. (os error 2)"},
      {true, 0, false, "The system cannot find the file specified. (os error 2)"},
  };
  for (const Case& c : cases) {
    // The trace names the expected error, or success, so a failing case can be told apart.
    SCOPED_TRACE(c.error.value_or("success"));
    desktop.set_file_manager({"fake-file-manager", c.exit_status_tells_outcome});
    runner.exit_code = c.exit_code;
    // The start error is cleared for each case so that one set by the previous case does not carry
    // over.
    runner.start_error.reset();
    if (!c.starts) runner.start_error = support::Error::other("The system cannot find the file specified. (os error 2)");
    const auto opened = open_in_explorer(desktop, runner, "/missing/folder");
    if (!c.error) {
      EXPECT_TRUE(opened) << opened.error().display();
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().display(), *c.error);
    }
  }
}

}  // namespace
}  // namespace nudgelet::shell
