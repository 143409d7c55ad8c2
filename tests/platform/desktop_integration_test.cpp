#include "platform/linux/desktop_integration.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>

#include "support/temp_dir.hpp"

namespace nudgelet::platform::linux_backend {
namespace {

namespace fs = std::filesystem;

using nudgelet::testing::ScopedEnv;
using nudgelet::testing::slurp;
using nudgelet::testing::TempDir;

// The subfolders the tests point the environment at.
fs::path with_test_folders(const fs::path& root) {
  for (const char* dir : {"config", "runtime", "appdata", "home"}) fs::create_directories(root / dir);
  return root;
}

struct LinuxDesktopTest : ::testing::Test {
  TempDir temp;
  fs::path root = with_test_folders(temp.path());
  ScopedEnv config_home{"XDG_CONFIG_HOME", (root / "config").c_str()};
  ScopedEnv runtime_dir{"XDG_RUNTIME_DIR", (root / "runtime").c_str()};
  ScopedEnv appdata{"APPDATA", (root / "appdata").c_str()};
  ScopedEnv home{"HOME", (root / "home").c_str()};
  std::unique_ptr<DesktopIntegration> desktop = make_desktop_integration();
  fs::path entry() const { return root / "config" / "autostart" / "nudgelet-companion.desktop"; }
};

TEST_F(LinuxDesktopTest, EnablingTwiceAndDisablingTwiceSucceed) {
  const fs::path exe = "/opt/nudgelet/nudgelet-companion";
  const std::string expected =
      "[Desktop Entry]\nType=Application\nName=Nudgelet Companion\nExec=\"/opt/nudgelet/nudgelet-companion\"\n"
      "Terminal=false\nX-GNOME-Autostart-enabled=true\n";
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(desktop->set_launch_on_startup(true, exe));
    EXPECT_EQ(slurp(entry()), expected);
  }
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(desktop->set_launch_on_startup(false, exe));
    EXPECT_FALSE(fs::exists(entry()));
  }
  // Only the entry itself is ever left in the folder (no temporary files).
  EXPECT_TRUE(fs::is_empty(entry().parent_path()));
}

TEST_F(LinuxDesktopTest, ExecLineQuotesThePath) {
  struct Case {
    const char* path;
    const char* exec;
  };
  for (const Case& c : std::vector<Case>{
           {"/home/u/Nudgelet Companion/nudgelet companion", R"(Exec="/home/u/Nudgelet Companion/nudgelet companion")"},
           {"/opt/a\"b$c`d\\e/app", R"(Exec="/opt/a\\"b\\$c\\`d\\\\e/app")"},
           {"/opt/100%/app", R"(Exec="/opt/100%%/app")"},
       }) {
    ASSERT_TRUE(desktop->set_launch_on_startup(true, c.path));
    const std::string text = slurp(entry());
    EXPECT_NE(text.find(std::string("\n") + c.exec + "\n"), std::string::npos) << text;
  }
}

TEST_F(LinuxDesktopTest, AutostartFolderFallsBackToHomeConfig) {
  ScopedEnv no_config_home{"XDG_CONFIG_HOME", std::nullopt};
  EXPECT_EQ(autostart_entry_path().value(), root / "home" / ".config" / "autostart" / "nudgelet-companion.desktop");
  ASSERT_TRUE(desktop->set_launch_on_startup(true, "/usr/bin/app"));
  EXPECT_TRUE(fs::exists(root / "home" / ".config" / "autostart" / "nudgelet-companion.desktop"));

  ScopedEnv relative{"XDG_CONFIG_HOME", "relative/config"};  // not absolute: ignored
  EXPECT_EQ(autostart_entry_path().value().parent_path(), root / "home" / ".config" / "autostart");
}

TEST_F(LinuxDesktopTest, FailuresNameTheStepThePathAndTheCause) {
  const fs::path folder = root / "config" / "autostart";
  struct Case {
    const char* what;
    bool enabled;
    std::function<void()> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a file where the folder should be", true, [&] { std::ofstream(folder) << "not a folder"; },
       "failed to create the autostart folder " + folder.string() + ": Not a directory"},
      {"a folder where the entry should be", true, [&] { fs::create_directories(entry() / "inner"); },
       "failed to write the autostart entry " + entry().string() + ": Is a directory"},
      {"a folder where the entry should be", false, [&] { fs::create_directories(entry() / "inner"); },
       "failed to remove the autostart entry " + entry().string() + ": Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder);
    c.arrange();
    const auto status = desktop->set_launch_on_startup(c.enabled, "/usr/bin/app");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().display(), c.error);
  }
  fs::remove_all(folder);

  ScopedEnv no_config_home{"XDG_CONFIG_HOME", std::nullopt};
  ScopedEnv no_home{"HOME", std::nullopt};
  const auto status = desktop->set_launch_on_startup(true, "/usr/bin/app");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().display(), "failed to find the autostart folder: HOME is not set");
}

TEST_F(LinuxDesktopTest, LockInThisProcessIsExclusive) {
  auto first = desktop->acquire_single_instance();
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_TRUE(first->has_value());
  EXPECT_TRUE(fs::exists(root / "runtime" / "Nudgelet-Companion-SingleInstance-BA6C6A3E.lock"));

  auto second = desktop->acquire_single_instance();
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_value());

  (*first)->release();
  auto third = desktop->acquire_single_instance();
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->has_value());
}

TEST_F(LinuxDesktopTest, LockHeldByAnotherProcessUntilItExits) {
  int ready[2];
  int finish[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(finish), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(finish[1]);
    auto lock = make_desktop_integration()->acquire_single_instance();
    const char held = (lock && lock->has_value()) ? 'y' : 'n';
    if (::write(ready[1], &held, 1) != 1) ::_exit(2);
    char ignored;
    while (::read(finish[0], &ignored, 1) > 0) {
    }
    ::_exit(0);  // the lock goes with the process
  }
  ::close(ready[1]);
  ::close(finish[0]);
  char held = 0;
  ASSERT_EQ(::read(ready[0], &held, 1), 1);
  ASSERT_EQ(held, 'y');

  auto refused = desktop->acquire_single_instance();
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->has_value());

  ::close(finish[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(ready[0]);

  auto granted = desktop->acquire_single_instance();
  ASSERT_TRUE(granted);
  EXPECT_TRUE(granted->has_value());
}

TEST_F(LinuxDesktopTest, LockFileFallsBackToTheDataDirectory) {
  ScopedEnv no_runtime{"XDG_RUNTIME_DIR", std::nullopt};
  auto lock = desktop->acquire_single_instance();
  ASSERT_TRUE(lock) << lock.error().display();
  ASSERT_TRUE(lock->has_value());
  EXPECT_TRUE(fs::exists(root / "appdata" / "Nudgelet Companion" / "Nudgelet-Companion-SingleInstance-BA6C6A3E.lock"));
}

TEST_F(LinuxDesktopTest, LockFileThatCannotBeOpenedIsAnOsError) {
  ScopedEnv runtime{"XDG_RUNTIME_DIR", (root / "runtime" / "missing").c_str()};
  auto lock = desktop->acquire_single_instance();
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().display(), "No such file or directory (os error 2)");
}

TEST_F(LinuxDesktopTest, FoldersDialogsAndMenus) {
  fs::create_directories(root / "a" / "b");
  EXPECT_EQ(desktop->canonical_path(root / "a" / "b" / ".." / "b").value(), fs::canonical(root / "a" / "b"));
  EXPECT_FALSE(desktop->canonical_path(root / "does-not-exist"));
  EXPECT_EQ(desktop->file_manager(), (FileManager{"xdg-open", true}));
  EXPECT_FALSE(desktop->enable_dark_menus());
  EXPECT_EQ(desktop->show_yes_no_dialog("Nudgelet", "Pair?"), Answer::NotShown);
}

}  // namespace
}  // namespace nudgelet::platform::linux_backend
