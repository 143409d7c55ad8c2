// The tray menu's actions, clicked through the scripted desktop shell.

#include "shell/actions.hpp"

#include <gmock/gmock.h>
#include <future>
#include <gtest/gtest.h>

#include "shell/status.hpp"
#include "tray_fixture.hpp"

namespace nudgelet::shell::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using support::log::Level;

const std::string dash = "\u2014";

class ActionsTest : public TrayTest {
 protected:
  std::shared_ptr<platform::CheckMenuItem> launch_item() {
    return std::dynamic_pointer_cast<platform::CheckMenuItem>(shell_.find_entry("Launch on Windows Startup"));
  }
  // Adds phones to the registry and shows them in the submenu.
  void pair(std::vector<std::pair<std::string, std::string>> phones) {
    for (auto& [id, name] : phones) add_device(id, name);
    ASSERT_TRUE(app().refresh_devices_menu(shell_.active()));
  }
  std::vector<std::string> device_ids() {
    std::vector<std::string> ids;
    for (const auto& d : app().devices().lock()->devices) ids.push_back(d.id);
    return ids;
  }
  std::size_t handled_errors() { return logs_.find("failed to handle tray menu event").size(); }
};

TEST_F(ActionsTest, ClicksBeforeTheMenuOrMatchingNothingDoNothing) {
  make_app(false);
  EXPECT_TRUE(app().handle_menu_event(shell_.active(), platform::MenuClick{"item-1"}));
  shell_.start();
  const auto before = shell_.describe_menu();
  EXPECT_TRUE(app().handle_menu_event(shell_.active(), platform::MenuClick{"no-such-item"}));
  EXPECT_EQ(shell_.describe_menu(), before);
  EXPECT_FALSE(shell_.exit_requested());
}

TEST_F(ActionsTest, RotateSavesANewTokenAndRevokesEveryPhone) {
  credentials_.go_out_of_service();  // the token lives in the file
  make_app();
  pair({{"d1", "Ana"}, {"d2", "Ben"}});
  const std::string old_token = read_config_file().api_token;
  ASSERT_FALSE(old_token.empty());

  ASSERT_TRUE(shell_.click_text("Rotate Pairing Token"));
  const std::string new_token = read_config_file().api_token;
  EXPECT_NE(new_token, old_token);
  EXPECT_EQ(new_token.size(), 36u);
  EXPECT_EQ(app().config().snapshot()->api_token, new_token);
  EXPECT_TRUE(device_ids().empty());
  EXPECT_EQ(nudgelet::testing::slurp(devices_file()), "[]");
  EXPECT_TRUE(app().device_items().empty());
  EXPECT_EQ(shell_.describe_menu()[3], "  item No phones paired yet (disabled)");
  EXPECT_TRUE(logs_.contains(Level::Info, "Nudgelet pairing token rotated; all paired phones revoked"));
  auto saved = logs_.find("new pairing token saved");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].field("token_length"), "36");
  EXPECT_EQ(servers_.starts(), 1u);
  EXPECT_EQ(handled_errors(), 0u);
}

TEST_F(ActionsTest, RotateWithoutPhonesLeavesTheDeviceFileAlone) {
  make_app();
  const auto before = credentials_.secret();
  ASSERT_TRUE(shell_.click_text("Rotate Pairing Token"));
  EXPECT_NE(credentials_.secret(), before);
  EXPECT_EQ(app().config().snapshot()->api_token, credentials_.secret());
  EXPECT_FALSE(fs::exists(devices_file()));
  EXPECT_TRUE(logs_.contains(Level::Info, "new pairing token saved"));
}

TEST_F(ActionsTest, LaunchOnStartupTogglesRegistrationFileAndCheckMark) {
  make_app();
  ASSERT_TRUE(launch_item()->checked());
  ASSERT_TRUE(shell_.click_text("Launch on Windows Startup"));
  EXPECT_FALSE(launch_item()->checked());
  ASSERT_FALSE(desktop_.startup_calls().empty());
  EXPECT_FALSE(desktop_.startup_calls().back().first);
  EXPECT_FALSE(read_config_file().launch_on_startup);
  auto events = logs_.find("Nudgelet launch on startup updated");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("enabled"), "false");

  ASSERT_TRUE(shell_.click_text("Launch on Windows Startup"));
  EXPECT_TRUE(launch_item()->checked());
  EXPECT_TRUE(read_config_file().launch_on_startup);
  EXPECT_FALSE(desktop_.startup_entry() == std::nullopt);
}

TEST_F(ActionsTest, AFailedRegistrationPutsTheCheckMarkBackAndChangesNothing) {
  make_app();
  desktop_.fail_launch_on_startup(support::Error::other("failed to open the Nudgelet startup registry key: error 5"));
  ASSERT_TRUE(shell_.click_text("Launch on Windows Startup"));
  EXPECT_TRUE(launch_item()->checked());
  EXPECT_TRUE(read_config_file().launch_on_startup);
  EXPECT_TRUE(app().config().snapshot()->launch_on_startup);
  EXPECT_EQ(handled_errors(), 1u);
  EXPECT_FALSE(logs_.contains(Level::Info, "Nudgelet launch on startup updated"));
}

TEST_F(ActionsTest, OpenDataFolderOpensTheDataDirectory) {
  make_app();
  ASSERT_TRUE(shell_.click_text("Open Data Folder"));
  auto runs = processes_.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].program, "fake-file-manager");
  EXPECT_THAT(runs[0].arguments, ElementsAre(data_dir().string()));
}

TEST_F(ActionsTest, DecliningTheResetChangesNothing) {
  make_app();
  pair({{"d1", "Ana"}});
  desktop_.script_answers({false});
  const auto file_before = nudgelet::testing::slurp(config_file());
  ASSERT_TRUE(shell_.click_text("Reset Companion..."));
  auto dialogs = desktop_.dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].first, "Reset Nudgelet Companion?");
  EXPECT_EQ(dialogs[0].second,
            "This clears the pairing token and all local Nudgelet settings on this computer, including which "
            "capabilities were approved for paired phones. Every phone will need to re-scan a fresh pairing code "
            "afterwards.\n\nThis does not affect your Nudgelet mobile account or any cloud data.\n\nReset now?");
  EXPECT_EQ(nudgelet::testing::slurp(config_file()), file_before);
  EXPECT_THAT(device_ids(), ElementsAre("d1"));
  EXPECT_EQ(servers_.starts(), 1u);
  EXPECT_FALSE(logs_.contains(Level::Info, "Nudgelet Companion was reset to defaults from the tray"));
}

TEST_F(ActionsTest, ResetWithRemoteConnectionsOnRestoresDefaultsAndRestarts) {
  write_config([](state::AppConfig& c) {
    c.allow_remote_connections = true;
    c.allow_input_commands = true;
  });
  make_app();
  servers_.run(0);
  pair({{"d1", "Ana"}});
  const auto token_before = credentials_.secret();
  desktop_.script_answers({true});
  ASSERT_TRUE(shell_.click_text("Reset Companion..."));

  const state::AppConfig file = read_config_file();
  EXPECT_FALSE(file.allow_remote_connections);
  EXPECT_FALSE(file.allow_input_commands);
  EXPECT_EQ(file.device_name, state::default_config().device_name);
  EXPECT_NE(credentials_.secret(), token_before);
  EXPECT_TRUE(device_ids().empty());
  EXPECT_EQ(nudgelet::testing::slurp(devices_file()), "[]");
  servers_.run(1);
  EXPECT_EQ(servers_.starts(), 2u);
  EXPECT_TRUE(servers_.run(0)->stopped_by_signal);
  EXPECT_TRUE(logs_.contains(Level::Info, "Nudgelet Companion was reset to defaults from the tray"));
  EXPECT_EQ(handled_errors(), 0u);
}

TEST_F(ActionsTest, ResetWithListenerDefaultsKeepsTheServerAndTheDeviceFile) {
  make_app();
  desktop_.script_answers({true});
  ASSERT_TRUE(shell_.click_text("Reset Companion..."));
  EXPECT_TRUE(logs_.contains(Level::Info, "Nudgelet Companion was reset to defaults from the tray"));
  EXPECT_EQ(servers_.starts(), 1u);
  EXPECT_FALSE(fs::exists(devices_file()));
}

TEST_F(ActionsTest, ResetWarnsWhenTheRegistrationFailsAndGoesOn) {
  make_app();
  desktop_.script_answers({true});
  desktop_.fail_launch_on_startup(support::Error::other("failed to open the Nudgelet startup registry key: error 5"));
  ASSERT_TRUE(shell_.click_text("Reset Companion..."));
  EXPECT_TRUE(logs_.contains(Level::Warn, "failed to sync the Windows startup preference after reset"));
  EXPECT_TRUE(logs_.contains(Level::Info, "Nudgelet Companion was reset to defaults from the tray"));
}

// The device list cannot be written at the last step of either action (a folder where it goes, as
// a full disk or a read-only folder refuse it): what the action did before is undone, so the old
// token stays in use where it was (file, store and memory alike), the phones stay paired and the
// settings as they were; the desktop user is told why.
TEST_F(ActionsTest, RotateAndResetAreAllOrNothingWhenThePhonesCannotBeWritten) {
  struct Case {
    const char* item;
    std::string_view caption;
  };
  write_config([](state::AppConfig& config) { config.allow_remote_connections = true; });
  make_app();
  pair({{"d1", "Ana"}});
  const std::string file_before = nudgelet::testing::slurp(config_file());
  const state::AppConfig memory_before = *app().config().snapshot();
  const auto stored_before = credentials_.secret();
  ASSERT_TRUE(stored_before);
  fs::remove(devices_file());
  fs::create_directories(devices_file() / "occupied");
  for (const Case& c : {Case{"Rotate Pairing Token", rotate_failed_caption},
                        Case{"Reset Companion...", reset_failed_caption}}) {
    SCOPED_TRACE(c.item);
    desktop_.script_answers({true});
    const std::size_t notices_before = desktop_.notices().size();
    const std::size_t errors_before = handled_errors();

    ASSERT_TRUE(shell_.click_text(c.item));
    EXPECT_EQ(nudgelet::testing::slurp(config_file()), file_before);
    EXPECT_EQ(*app().config().snapshot(), memory_before);
    EXPECT_EQ(credentials_.secret(), stored_before);
    EXPECT_THAT(device_ids(), ElementsAre("d1"));
    EXPECT_EQ(handled_errors(), errors_before + 1);
    const auto notices = desktop_.notices();
    ASSERT_EQ(notices.size(), notices_before + 1);
    EXPECT_EQ(notices.back().first, c.caption);
    EXPECT_THAT(notices.back().second, HasSubstr("(os error"));
  }
  EXPECT_FALSE(logs_.contains(Level::Info, "Nudgelet pairing token rotated; all paired phones revoked"));
  EXPECT_FALSE(logs_.contains(Level::Info, "Nudgelet Companion was reset to defaults from the tray"));
  EXPECT_EQ(servers_.starts(), 1u);
}

// A credential store that does not answer: each keyring call blocks, and while it does another
// thread (a phone's request) takes a configuration snapshot; every call times out. The snapshot
// must never wait for the store, and each action asks the store once.
TEST_F(ActionsTest, NoActionHoldsTheConfigurationWhileTheStoreIsSlowAndEachWaitsOnce) {
  make_app();
  int stalled = 0;
  // Kept until the end: a snapshot that waits for the lock must not be waited for inside the hook.
  std::vector<std::future<support::Result<state::AppConfig>>> snapshots;
  credentials_.set_call_hook([&](std::string_view) -> std::optional<support::Error> {
    snapshots.push_back(std::async(std::launch::async, [&] { return state::snapshot_config(app().config()); }));
    if (snapshots.back().wait_for(std::chrono::seconds(10)) != std::future_status::ready) ++stalled;
    return support::Error::custom(support::ErrorKind::TimedOut, "the store did not answer within 3000 ms");
  });
  struct Step {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<Step> steps{
      {"rotate", [&] { ASSERT_TRUE(shell_.click_text("Rotate Pairing Token")); }},
      {"reset",
       [&] {
         desktop_.script_answers({true});
         ASSERT_TRUE(shell_.click_text("Reset Companion..."));
       }},
      {"hand edit",
       [&] {
         write_config([](state::AppConfig& config) { config.device_name = "Edited PC"; });
         touch_later(config_file());
         tick();
         EXPECT_EQ(app().config().snapshot()->device_name, "Edited PC");
       }},
      // The edit's token is in the store, and the rotation's save reads it before any tick has.
      {"rotate right after an edit",
       [&] {
         write_config([](state::AppConfig& config) {
           config.device_name = "Edited again";
           config.token_storage = state::TokenStorage::keyring;
           config.api_token.clear();
         });
         touch_later(config_file());
         ASSERT_TRUE(shell_.click_text("Rotate Pairing Token"));
         EXPECT_EQ(app().config().snapshot()->device_name, "Edited again");
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const int calls_before = credentials_.calls();
    step.run();
    EXPECT_EQ(credentials_.calls() - calls_before, 1);
    EXPECT_EQ(stalled, 0);
    EXPECT_EQ(read_config_file().token_storage, state::TokenStorage::file);
  }
  EXPECT_EQ(handled_errors(), 0u);
}

TEST_F(ActionsTest, RevokeAsksWithTheStoredNameAndRemovesThePhone) {
  make_app();
  pair({{"d1", "Ana's \"work\" phone"}, {"d2", "Ben"}});
  EXPECT_EQ(shell_.describe_menu()[3], "  item Revoke \"ANA S WORK PHONE\"");
  desktop_.script_answers({true});
  ASSERT_TRUE(shell_.click(app().device_items()[0].first));

  auto dialogs = desktop_.dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].first, "Revoke this phone?");
  EXPECT_EQ(dialogs[0].second,
            "\"Ana's \"work\" phone\" will immediately lose remote access to this computer and will need to scan "
            "the pairing QR code again to reconnect.\n\nRevoke it?");
  EXPECT_THAT(device_ids(), ElementsAre("d2"));
  auto events = logs_.find("Nudgelet paired phone revoked from the tray");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("device"), "Ana's \"work\" phone");
  EXPECT_EQ(shell_.describe_menu()[3], "  item Revoke \"BEN\"");
  ASSERT_EQ(app().device_items().size(), 1u);
  EXPECT_EQ(app().device_items()[0].second, "d2");
}

TEST_F(ActionsTest, DecliningARevokeKeepsThePhone) {
  make_app();
  pair({{"d1", "Ana"}});
  desktop_.script_answers({false});
  ASSERT_TRUE(shell_.click(app().device_items()[0].first));
  EXPECT_THAT(device_ids(), ElementsAre("d1"));
  EXPECT_FALSE(logs_.contains(Level::Info, "Nudgelet paired phone revoked from the tray"));
}

TEST_F(ActionsTest, RevokingAPhoneRemovedMeanwhileOnlyRebuildsTheSubmenu) {
  make_app();
  pair({{"d1", "Ana"}});
  const std::string item = app().device_items()[0].first;
  {
    auto registry = app().devices().lock();
    state::revoke_device(*registry, "d1");
  }
  ASSERT_TRUE(shell_.click(item));
  EXPECT_TRUE(desktop_.dialogs().empty());
  EXPECT_FALSE(logs_.contains(Level::Info, "Nudgelet paired phone revoked from the tray"));
  EXPECT_EQ(shell_.describe_menu()[3], "  item No phones paired yet (disabled)");
}

TEST_F(ActionsTest, RevokeRemovedDuringTheDialogLogsNothing) {
  make_app();
  pair({{"d1", "Ana"}});
  desktop_.set_dialog_handler([this](std::string_view, std::string_view) {
    auto registry = app().devices().lock();
    state::revoke_device(*registry, "d1");
    return platform::Answer::Yes;
  });
  ASSERT_TRUE(shell_.click(app().device_items()[0].first));
  EXPECT_FALSE(logs_.contains(Level::Info, "Nudgelet paired phone revoked from the tray"));
  EXPECT_TRUE(app().device_items().empty());
}

TEST_F(ActionsTest, RestartConnectionClearsTheRecordedErrorAndResetDoesNot) {
  make_app();
  servers_.end(0, std::unexpected(std::string("failed to bind pinned HTTPS listener")));
  wait_finished(app().server());
  tick();
  ASSERT_EQ(status_text(), "Office PC " + dash + " Error: failed to bind pinned HTTPS listener");

  desktop_.script_answers({true});
  ASSERT_TRUE(shell_.click_text("Reset Companion..."));
  EXPECT_TRUE(app().last_error());

  ASSERT_TRUE(shell_.click_text("Restart Connection"));
  EXPECT_FALSE(app().last_error());
  EXPECT_TRUE(app().server().running());
  EXPECT_THAT(status_text(), HasSubstr("Local only"));
  EXPECT_FALSE(logs_.contains(Level::Warn, "previous Nudgelet server stopped with an error before restart"));
  EXPECT_TRUE(logs_.contains(Level::Info, "Nudgelet restarting the local server from the tray"));
  EXPECT_TRUE(logs_.contains(Level::Info, "Nudgelet server restarted"));
}

TEST_F(ActionsTest, QrCodeWithoutARunningServerFails) {
  make_app();
  servers_.end(0, {});
  wait_finished(app().server());
  tick();
  ASSERT_TRUE(shell_.click_text("QR Code"));
  auto events = logs_.find("failed to handle tray menu event");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("error"), "Nudgelet server is not running; pairing QR is unavailable");
  EXPECT_EQ(shell_.popups_created(), 0);
}

TEST_F(ActionsTest, ThePopupTogglesAndActionsCloseIt) {
  make_app();
  ASSERT_TRUE(shell_.click_text("QR Code"));
  ASSERT_TRUE(app().popup()) << logs_.find("failed to handle tray menu event").size();
  // While it is open the loop wakes every 16 ms.
  EXPECT_EQ(shell_.wake_up().deadline, clock_->now() + std::chrono::milliseconds(16));
  ASSERT_TRUE(shell_.click_text("QR Code"));
  EXPECT_FALSE(app().popup());
  EXPECT_EQ(shell_.wake_up().deadline, app().next_tick());

  ASSERT_TRUE(shell_.click_text("QR Code"));
  ASSERT_TRUE(app().popup());
  ASSERT_TRUE(shell_.click_text("Rotate Pairing Token"));
  EXPECT_FALSE(app().popup());

  ASSERT_TRUE(shell_.click_text("QR Code"));
  ASSERT_TRUE(app().popup());
  ASSERT_TRUE(shell_.click_text("Restart Connection"));
  EXPECT_FALSE(app().popup());
  EXPECT_EQ(shell_.live_popups().size(), 0u);
}

TEST_F(ActionsTest, QuitEndsTheLoop) {
  make_app();
  ASSERT_TRUE(shell_.click_text("Quit Nudgelet"));
  EXPECT_TRUE(shell_.exit_requested());
  EXPECT_TRUE(logs_.contains(Level::Info, "Nudgelet quit requested from tray"));
}

TEST(FindDeviceById, TakesTheFirstExactMatch) {
  std::vector<state::PairedDevice> devices{{"a", "first", "", 1}, {"b", "second", "", 2}, {"a", "third", "", 3}};
  EXPECT_EQ(find_device_by_id(devices, "a")->name, "first");
  EXPECT_EQ(find_device_by_id(devices, "b")->name, "second");
  EXPECT_FALSE(find_device_by_id(devices, "A"));
  EXPECT_FALSE(find_device_by_id({}, "a"));
}

}  // namespace
}  // namespace nudgelet::shell::testing
