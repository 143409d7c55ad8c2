#include "shell/desktop.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "fakes/fake_desktop_integration.hpp"
#include "platform/os_files.hpp"
#include "platform/process_runner.hpp"

namespace nudgelet::shell {
namespace {

// Records what it is asked to run and ends every program with `exit_code`.
struct RecordingRunner final : platform::ProcessRunner {
  support::Result<platform::ExitStatus> run(std::string_view program,
                                            const std::vector<std::string>& arguments) override {
    std::lock_guard lock(mutex);
    runs.push_back({std::string(program), arguments});
    return platform::ExitStatus{platform::ExitStatus::Kind::Code, exit_code};
  }
  platform::ProgramInvocation power_program(platform::PowerAction) const override { return {}; }
  std::mutex mutex;
  std::vector<platform::ProgramInvocation> runs;
  std::uint32_t exit_code = 0;
};

struct DesktopTest : ::testing::Test {
  fakes::FakeDesktopIntegration desktop;
  RecordingRunner runner;
};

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
  EXPECT_EQ(desktop.dialogs().size(), 3u);
  EXPECT_EQ(desktop.dialogs()[0], (std::pair<std::string, std::string>{"Nudgelet", "Really?"}));
}

TEST_F(DesktopTest, OpenFolderRunsFileManagerWithCanonicalPathElseAsGiven) {
  desktop.set_canonical("/data/./folder", "/data/folder");
  ASSERT_TRUE(open_in_explorer(desktop, runner, "/data/./folder"));
  ASSERT_TRUE(open_in_explorer(desktop, runner, "/missing/folder"));
  ASSERT_EQ(runner.runs.size(), 2u);
  EXPECT_EQ(runner.runs[0], (platform::ProgramInvocation{"fake-file-manager", {"/data/folder"}}));
  EXPECT_EQ(runner.runs[1], (platform::ProgramInvocation{"fake-file-manager", {"/missing/folder"}}));

  runner.exit_code = 1;
  const auto failed = open_in_explorer(desktop, runner, "/missing/folder");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "fake-file-manager exited with status exit code: 1");
}

}  // namespace
}  // namespace nudgelet::shell
