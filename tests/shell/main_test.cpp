// The program entry in-process: the command line, the one-shot modes and the start-up steps.

#include "shell/main.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "support/process_exit.hpp"
#include "tray_fixture.hpp"

namespace nudgelet::shell::testing {
namespace {

using ::testing::ElementsAre;
using support::log::Level;

// Runs the program entry in-process against the tray fixture's fakes, with APPDATA pointed inside
// the test's own folder so the data folder resolves there and not in the real profile.
class MainTest : public TrayTest {
 protected:
  // The entry looks the data folder up in the environment: here, data_dir().
  nudgelet::testing::ScopedEnv appdata_{"APPDATA", (dir_ / "appdata").string()};

  // Adds the program name in front as the first argument, as the entry expects, and passes the
  // fixture's launcher and clock.
  support::Status run(std::vector<std::string> args) {
    args.insert(args.begin(), "nudgelet-companion");
    return run_companion(fake_.platform(), args, TrayOptions{launcher(), clock_});
  }
  std::vector<std::string> messages() {
    // Keeps only events of the nudgelet_companion target, in log order, so tests can match the
    // entry's own messages exactly and in sequence.
    std::vector<std::string> out;
    for (const auto& e : logs_.events())
      if (e.target == "nudgelet_companion") out.push_back(e.message);
    return out;
  }
  static std::vector<std::string> field_names(const support::log::Event& event) {
    // Gives the field names in the order the event holds them; the tests compare that order with
    // ElementsAre.
    std::vector<std::string> out;
    for (const auto& [name, value] : event.fields) out.push_back(name);
    return out;
  }
};

TEST_F(MainTest, HeadlessServerModeExitsBeforeAnythingElse) {
  // Each argument list holds --headless-server somewhere, once even where it could be read as the
  // value of --config-path. In every case the entry logs only the disabled-mode message and
  // creates neither the data folder nor x.json, so this mode is found before option values are
  // taken.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--headless-server"},
           {"--prepare-install-config", "--config-path", "--headless-server"},
           {"--config-path", "x.json", "--headless-server"}}) {
    logs_.clear();
    ASSERT_TRUE(run(args));
    EXPECT_THAT(messages(),
                ElementsAre("Nudgelet pre-logon server mode is disabled; direct phone Wake-on-LAN remains available"));
    EXPECT_FALSE(fs::exists(dir_ / "appdata"));
    EXPECT_FALSE(fs::exists("x.json"));
  }
}

TEST_F(MainTest, AConfigPathWithoutValueFails) {
  // A trailing --config-path is an InvalidInput error. exit_status writes its debug form after
  // "Error: " to stderr and gives 1, and an ok status gives 0.
  auto result = run({"--config-path"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().debug(), "Custom { kind: InvalidInput, error: \"--config-path requires a path value\" }");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(support::exit_status(result), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Error: Custom { kind: InvalidInput, error: \"--config-path requires a path value\" }\n");
  EXPECT_EQ(support::exit_status({}), 0);
}

TEST_F(MainTest, ASecondInstanceStartsInFullThenExits) {
  // With the lock already taken, the entry still loads the config, logs its start-up fields and
  // syncs startup registration once, then exits without a tray loop. The =value form is not taken
  // as a path: the path field is the default config file and elsewhere.json is never written.
  auto held = desktop_.acquire_single_instance();
  ASSERT_TRUE(held && *held);
  ASSERT_TRUE(run({"--config-path=elsewhere.json"}));
  EXPECT_THAT(messages(), ElementsAre("Nudgelet companion starting",
                                      "Nudgelet is already running; exiting this second instance"));
  auto starting = logs_.find("Nudgelet companion starting")[0];
  // The start-up event's field names are checked in order, then their values one by one.
  EXPECT_THAT(field_names(starting), ElementsAre("path", "bind", "discovery_port", "remote_access", "discovery_enabled",
                                                 "device_name", "launch_on_startup"));
  EXPECT_EQ(starting.field("path"), config_file().string());
  EXPECT_EQ(starting.field("bind"), "127.0.0.1:7777");
  EXPECT_EQ(starting.field("discovery_port"), "41234");
  EXPECT_EQ(starting.field("remote_access"), "false");
  EXPECT_EQ(starting.field("discovery_enabled"), "false");
  EXPECT_EQ(starting.field("device_name"), state::default_config().device_name);
  EXPECT_EQ(starting.field("launch_on_startup"), "true");
  EXPECT_TRUE(fs::exists(config_file()));
  EXPECT_FALSE(fs::exists("elsewhere.json"));
  ASSERT_EQ(desktop_.startup_calls().size(), 1u);
  EXPECT_TRUE(desktop_.startup_calls()[0].first);
  EXPECT_FALSE(shell_.loop_created());
}

// A configuration file that another program holds open without sharing it is tried again for a
// while; then the program goes on with the defaults in memory and replaces nothing.
TEST_F(MainTest, AConfigFileHeldAtTheStartIsLeftAsItIs) {
  // The file is filled with a known name first, so that keeping its bytes and using the default
  // name in memory both show the held file was left alone.
  write_config([](state::AppConfig& c) { c.device_name = "Held PC"; });
  const std::string before = nudgelet::testing::slurp(config_file());
  files_.fail_reads_of(config_file(), support::Error::os(32, support::ErrorKind::ResourceBusy, "in use"));
  auto held = desktop_.acquire_single_instance();
  TrayOptions options{launcher(), clock_};
  // A short wait keeps the test fast: once it runs out, the entry warns that the file is held and
  // goes on with defaults instead of resetting the file.
  options.held_config_wait = std::chrono::milliseconds(200);
  ASSERT_TRUE(run_companion(fake_.platform(), {"nudgelet-companion"}, options));
  EXPECT_TRUE(logs_.contains(Level::Warn, "Nudgelet config file is held by another program; continuing with "
                                          "in-memory defaults"));
  EXPECT_FALSE(logs_.contains(Level::Warn, "Nudgelet config file is unreadable; resetting to defaults"));
  EXPECT_EQ(nudgelet::testing::slurp(config_file()), before);
  EXPECT_EQ(logs_.find("Nudgelet companion starting")[0].field("device_name"), state::default_config().device_name);
}

TEST_F(MainTest, TheFirstConfigPathCounts) {
  // Of two --config-path options the first wins; the second file is never created.
  auto held = desktop_.acquire_single_instance();
  ASSERT_TRUE(run({"--config-path", "first.json", "--config-path", "second.json"}));
  EXPECT_TRUE(fs::exists("first.json"));
  EXPECT_FALSE(fs::exists("second.json"));
  EXPECT_EQ(logs_.find("Nudgelet companion starting")[0].field("path"), "first.json");
  // The data directory is resolved and created in any case.
  EXPECT_TRUE(fs::is_directory(data_dir()));
}

TEST_F(MainTest, PrepareInstallConfigTurnsOnLaunchRemoteAndDiscovery) {
  ASSERT_TRUE(run({"--config-path", "--prepare-install-config"}));
  // The option after --config-path is its value, and the preparation runs on it.
  ASSERT_TRUE(fs::exists("--prepare-install-config"));
  // The file written there must parse as a config with launch at startup, remote connections and
  // discovery all on.
  auto prepared = state::parse_config(nudgelet::testing::slurp("--prepare-install-config"));
  ASSERT_TRUE(prepared);
  EXPECT_TRUE(prepared->launch_on_startup);
  EXPECT_TRUE(prepared->allow_remote_connections);
  EXPECT_TRUE(prepared->allow_discovery);
  auto events = logs_.find("Nudgelet install config prepared");
  ASSERT_EQ(events.size(), 1u);
  // The start-up's fields but the device name.
  EXPECT_THAT(field_names(events[0]),
              ElementsAre("path", "bind", "discovery_port", "remote_access", "discovery_enabled", "launch_on_startup"));
  EXPECT_EQ(events[0].field("path"), "--prepare-install-config");
  EXPECT_EQ(events[0].field("remote_access"), "true");
  EXPECT_EQ(events[0].field("discovery_enabled"), "true");
  EXPECT_EQ(events[0].field("launch_on_startup"), "true");
  ASSERT_EQ(desktop_.startup_calls().size(), 1u);
  EXPECT_TRUE(desktop_.startup_calls()[0].first);
  // Install prep stops before the tray: no dark menu request, no instance lock still held and no
  // start-up message, yet startup registration is synced once with enable set.
  EXPECT_EQ(desktop_.dark_menu_calls(), 0);
  EXPECT_FALSE(desktop_.instance_held());
  EXPECT_FALSE(logs_.contains(Level::Info, "Nudgelet companion starting"));
}

TEST_F(MainTest, AFailedRegistrationDuringInstallPrepOnlyWarns) {
  // A failing startup registration during install prep is only a warning, and the prepared config
  // is still written with remote connections on.
  desktop_.fail_launch_on_startup(support::Error::other("failed to open the Nudgelet startup registry key: error 5"));
  ASSERT_TRUE(run({"--prepare-install-config"}));
  EXPECT_TRUE(logs_.contains(Level::Warn, "failed to sync the Windows startup preference during install prep"));
  EXPECT_TRUE(logs_.contains(Level::Info, "Nudgelet install config prepared"));
  EXPECT_TRUE(read_config_file().allow_remote_connections);
}

TEST_F(MainTest, AnUnresolvableDataDirectoryFailsAlsoWithAConfigPath) {
  // With APPDATA, XDG_CONFIG_HOME and HOME all unset, the data folder cannot be resolved. The
  // entry fails with the APPDATA message before it writes anything, the custom config path
  // included.
  nudgelet::testing::ScopedEnv no_appdata("APPDATA", std::nullopt);
  nudgelet::testing::ScopedEnv no_xdg("XDG_CONFIG_HOME", std::nullopt);
  nudgelet::testing::ScopedEnv no_home("HOME", std::nullopt);
  auto result = run({"--config-path", "mine.json"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "APPDATA is not set");
  EXPECT_FALSE(fs::exists("mine.json"));
}

// Out of memory at start: the program ends with the error instead of starting on replaced files.
TEST_F(MainTest, AStartThatCannotReadAFileForWantOfMemoryEndsAndReplacesNothing) {
  write_config([](state::AppConfig& c) { c.device_name = "Den PC"; });
  const std::string devices = R"([{"id": "d1", "name": "Pixel", "token_sha256": "ab", "approved_at_unix": 1}])";
  std::ofstream(devices_file(), std::ios::binary) << devices;
  const std::string config_before = nudgelet::testing::slurp(config_file());
  const support::Error no_memory = support::Error::from_errno(ENOMEM);
  // Fails reads of one file, runs the entry, then clears the failure so that later reads work. The
  // error names the file and carries the read error's text, and the exit status is 1.
  auto start_without_memory_for = [&](const fs::path& failing_file) {
    files_.fail_reads_of(failing_file, no_memory);
    auto result = run({});
    files_.fail_reads_of(failing_file, std::nullopt);
    EXPECT_FALSE(result);
    if (!result) {
      EXPECT_EQ(result.error().display(), "failed to read " + failing_file.string() + ": " + no_memory.display());
      ::testing::internal::CaptureStderr();
      EXPECT_EQ(support::exit_status(result), 1);
      ::testing::internal::GetCapturedStderr();
    }
  };

  start_without_memory_for(config_file());
  EXPECT_EQ(nudgelet::testing::slurp(config_file()), config_before);
  EXPECT_EQ(nudgelet::testing::slurp(devices_file()), devices);

  // With the paired-device file failing, the config file still keeps its name and the device file
  // keeps its bytes. In neither run is a server started or a reset logged.
  start_without_memory_for(devices_file());
  EXPECT_EQ(read_config_file().device_name, "Den PC");
  EXPECT_EQ(nudgelet::testing::slurp(devices_file()), devices);
  EXPECT_EQ(servers_.starts(), 0u);
  EXPECT_TRUE(logs_.find("Nudgelet config file is unreadable; resetting to defaults").empty());
  EXPECT_TRUE(logs_.find("Nudgelet paired-device file is unreadable; starting with no paired devices").empty());
}

TEST_F(MainTest, ALockThatCannotBeMadeWarnsAndTheTrayRuns) {
  // A lock that cannot be made is only a warning: the tray still runs and quitting from it ends
  // the run after one server start. The log order shows the dark theme enabled before the start-up
  // message and the lock tried after it.
  desktop_.fail_single_instance(support::Error::other("Access is denied. (os error 5)"));
  desktop_.set_dark_menus_available(true);
  shell_.script([](fakes::FakeDesktopShell& s) {
    s.start();
    s.click_text("Quit Nudgelet");
  });
  ASSERT_TRUE(run({}));
  EXPECT_THAT(messages(), ElementsAre("Nudgelet enabled the Windows dark tray theme", "Nudgelet companion starting",
                                      "failed to acquire the Nudgelet single-instance lock; continuing anyway"));
  EXPECT_EQ(logs_.find("failed to acquire the Nudgelet single-instance lock; continuing anyway")[0].field("error"),
            "Access is denied. (os error 5)");
  EXPECT_TRUE(logs_.contains(Level::Info, "Nudgelet quit requested from tray"));
  EXPECT_EQ(servers_.starts(), 1u);
}

TEST_F(MainTest, TheLockIsHeldWhileTheTrayRunsAndReleasedAfter) {
  bool held_during_run = false;
  // The scripted shell samples the lock while the tray runs; once run returns the lock has been
  // released, and no dark-theme message was logged in this run.
  shell_.script([&](fakes::FakeDesktopShell& s) {
    s.start();
    held_during_run = desktop_.instance_held();
    s.click_text("Quit Nudgelet");
  });
  ASSERT_TRUE(run({}));
  EXPECT_TRUE(held_during_run);
  EXPECT_FALSE(desktop_.instance_held());
  EXPECT_FALSE(logs_.contains(Level::Info, "Nudgelet enabled the Windows dark tray theme"));
}

}  // namespace
}  // namespace nudgelet::shell::testing
