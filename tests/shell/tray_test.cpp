// The tray application through the scripted desktop shell: building the menu, the loop's
// callbacks, the end of the run, and the once-a-second housekeeping.

#include "shell/tray.hpp"

#include <gmock/gmock.h>
#include <fstream>
#include <gtest/gtest.h>

#include "shell/housekeeping.hpp"
#include "shell/prompt.hpp"
#include "shell/status.hpp"
#include "tray_fixture.hpp"

namespace nudgelet::shell::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using support::log::Level;

// The dash that separates the parts of the status line and of the tooltip; the expected strings
// below are built from it so they match what the app sets.
const std::string dash = "\u2014";

// With no custom icon in the assets folder, building the app gives this fixed menu order, the
// 32-pixel built-in icon with a warning, and exactly one ready event naming the assets folder. No
// device is paired, so the device submenu holds only a disabled placeholder and device_items stays
// empty.
TEST_F(TrayTest, BuildsTheMenuInOrderWithTheThreeLineTooltip) {
  make_app();
  EXPECT_THAT(shell_.describe_menu(),
              ElementsAre("item Office PC " + dash + " Local only " + dash + " not discoverable (disabled)",
                          "separator", "submenu Connected Devices", "  item No phones paired yet (disabled)",
                          "item QR Code", "submenu Settings", "  check Launch on Windows Startup [x]",
                          "  item Rotate Pairing Token", "  separator", "  item Open Data Folder",
                          "  item Reset Companion...", "item Restart Connection", "separator", "item Quit Nudgelet"));
  auto* icon = shell_.tray_icon();
  ASSERT_NE(icon, nullptr);
  // tooltips keeps every tooltip set, in order: the first is the short one given at creation, the
  // last is the three-line form of name, status and address.
  EXPECT_EQ(icon->tooltips.front(), "Nudgelet Companion (Office PC)");
  EXPECT_EQ(icon->tooltips.back(),
            "Nudgelet Companion\nOffice PC " + dash + " Local only " + dash + " not discoverable\nlocalhost:7777");
  EXPECT_EQ(icon->icon.width(), 32u);
  EXPECT_TRUE(logs_.contains(Level::Warn, "no custom tray icon found, using built-in fallback"));
  auto ready = logs_.find("Nudgelet tray icon ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].field("assets"), assets().string());
  // A notification area is present here, so the waiting warning must not appear at all.
  EXPECT_TRUE(logs_.find("no notification area is available yet; the tray icon appears when one starts").empty());
  EXPECT_TRUE(app().device_items().empty());

  // The ids the actions compare with are the items' own.
  ASSERT_TRUE(app().menu());
  // Clicks are matched against the ids kept in the menu record, so those ids must be the ones the
  // shell gave the entries.
  EXPECT_EQ(shell_.find_entry("QR Code")->id(), app().menu()->qr_code_id);
  EXPECT_EQ(shell_.find_entry("Quit Nudgelet")->id(), app().menu()->quit_id);

  // tray_icons_created counts icon creations, so a repeated start notification must leave it at
  // one.
  shell_.start();  // a second start notification changes nothing
  EXPECT_EQ(shell_.tray_icons_created(), 1);
}

// Without a notification area the icon object still exists and the run goes on with one warning.
// The ready event comes only at a tick after an area appears, and once, however many ticks follow.
TEST_F(TrayTest, WithoutANotificationAreaTheIconWaitsAndIsReadyOnceOneStarts) {
  shell_.notification_area = false;
  make_app();
  ASSERT_NE(shell_.tray_icon(), nullptr);
  EXPECT_FALSE(shell_.exit_requested());
  auto waiting = logs_.find("no notification area is available yet; the tray icon appears when one starts");
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].level, Level::Warn);
  EXPECT_EQ(waiting[0].field("assets"), assets().string());
  // The area is still missing, so this tick must not log ready.
  tick();
  EXPECT_TRUE(logs_.find("Nudgelet tray icon ready").empty());

  shell_.notification_area = true;  // a tray host has started
  tick();
  // The second tick shows the ready event is not repeated on every tick.
  tick();
  auto ready = logs_.find("Nudgelet tray icon ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].field("assets"), assets().string());
  // The waiting warning is not logged again either.
  EXPECT_EQ(logs_.find("no notification area is available yet; the tray icon appears when one starts").size(), 1u);
}

TEST_F(TrayTest, AFailingStepRecordsTheErrorAndEndsTheLoop) {
  // fail_when lets the fake shell fail any named step; here only appending the Settings submenu is
  // refused, halfway through the menu build.
  shell_.fail_when = [](std::string_view op) -> std::optional<support::Error> {
    if (op == "append:Settings") return support::Error::other("menu append refused");
    return std::nullopt;
  };
  make_app();
  EXPECT_EQ(app().last_error(), "menu append refused");
  EXPECT_TRUE(shell_.exit_requested());
  // The failed build must leave no tray icon behind, besides recording the error text and asking
  // the loop to exit.
  EXPECT_EQ(shell_.tray_icon(), nullptr);
  auto events = logs_.find("failed to initialize tray icon");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, Level::Error);
  EXPECT_EQ(events[0].field("error"), "menu append refused");
}

// Quit from the tray stops the server by its signal, starts it exactly once, logs an Info event,
// and the shell's click handler is gone once run_tray returns.
TEST_F(TrayTest, QuitStopsTheServerOnceAndWaitsForIt) {
  write_config();
  auto config = state::load_config(credentials_, files_, data_dir());
  ASSERT_TRUE(config);
  // The scripted steps play out while run_tray is running, so the clicks reach the app's real
  // handlers.
  shell_.script([](fakes::FakeDesktopShell& s) {
    s.start();
    EXPECT_TRUE(s.has_click_handler());
    s.click_text("Quit Nudgelet");
  });
  TrayOptions options{launcher(), clock_};
  const auto result = run_tray(fake_.platform(), data_dir(), state::SharedConfig(*config), options);
  EXPECT_TRUE(result) << result.error().display();
  EXPECT_TRUE(servers_.run(0)->stopped_by_signal);
  EXPECT_EQ(servers_.starts(), 1u);
  EXPECT_TRUE(logs_.contains(Level::Info, "Nudgelet quit requested from tray"));
  EXPECT_FALSE(shell_.has_click_handler());
}

// An end signal delivered to the loop is handled like Quit: one start, a stop by signal, and an
// Info event carrying the signal's name.
TEST_F(TrayTest, AnEndSignalEndsTheRunAsQuitDoes) {
  write_config();
  auto config = state::load_config(credentials_, files_, data_dir());
  ASSERT_TRUE(config);
  shell_.script([](fakes::FakeDesktopShell& s) {
    s.start();
    s.deliver(platform::EndSignal{"SIGTERM"});
  });
  const auto result = run_tray(fake_.platform(), data_dir(), state::SharedConfig(*config), TrayOptions{launcher(), clock_});
  EXPECT_TRUE(result) << result.error().display();
  EXPECT_TRUE(servers_.run(0)->stopped_by_signal);
  EXPECT_EQ(servers_.starts(), 1u);
  auto events = logs_.find("Nudgelet quit requested by a signal");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, Level::Info);
  EXPECT_EQ(events[0].field("signal"), "SIGTERM");
}

// The display-lost handler must signal the server to stop by itself, before any Quit, because the
// process may end right after it returns; the script quits only afterwards so the run can finish.
TEST_F(TrayTest, ALostDisplayTellsTheServerToStopBeforeTheProcessEnds) {
  write_config();
  auto config = state::load_config(credentials_, files_, data_dir());
  ASSERT_TRUE(config);
  shell_.script([&](fakes::FakeDesktopShell& s) {
    s.start();
    ASSERT_TRUE(s.display_lost_handler());
    // What the backend does just before it ends the process.
    s.display_lost_handler()(support::Error::other("the connection to the X server was lost"));
    auto run = servers_.run(0);
    // The stop may be seen on another thread, so this polls up to 5000 one-millisecond sleeps,
    // about five seconds at most, before checking.
    for (int i = 0; i < 5000 && !run->stopped_by_signal; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(run->stopped_by_signal);
    s.click_text("Quit Nudgelet");
  });
  ASSERT_TRUE(run_tray(fake_.platform(), data_dir(), state::SharedConfig(*config), TrayOptions{launcher(), clock_}));
  EXPECT_EQ(servers_.starts(), 1u);
  EXPECT_FALSE(shell_.display_lost_handler()) << "removed once the loop has ended";
}

// The fake run's result is set to an error before Quit, so the run fails only once it has been
// stopped; run_tray must return that error text and not success.
TEST_F(TrayTest, TheRunEndsWithTheErrorOfTheServerItStopped) {
  write_config();
  auto config = state::load_config(credentials_, files_, data_dir());
  ASSERT_TRUE(config);
  shell_.script([&](fakes::FakeDesktopShell& s) {
    s.start();
    // The run fails only once it has been told to stop.
    auto run = servers_.run(0);
    {
      // The result is written under the run's mutex because the fake server thread may read it at
      // the same time.
      std::lock_guard lock(run->mutex);
      run->result = std::unexpected(std::string("listener failed while stopping"));
    }
    s.click_text("Quit Nudgelet");
  });
  const auto result = run_tray(fake_.platform(), data_dir(), state::SharedConfig(*config), TrayOptions{launcher(), clock_});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "listener failed while stopping");
}

// A tray-icon.png in the assets folder that is not a PNG makes the icon build fail: run_tray
// returns the decoder's error and logs the init failure, and the server, already started, is
// signalled to stop.
TEST_F(TrayTest, AnUndecodableCustomIconEndsTheRunWithTheDecoderError) {
  write_config();
  {
    // The temporary ofstream is closed at the end of this statement, so the file is complete
    // before run_tray reads it.
    std::ofstream(assets() / "tray-icon.png") << "not a picture";
  }
  auto config = state::load_config(credentials_, files_, data_dir());
  ASSERT_TRUE(config);
  shell_.script([](fakes::FakeDesktopShell& s) { s.start(); });
  const auto result = run_tray(fake_.platform(), data_dir(), state::SharedConfig(*config), TrayOptions{launcher(), clock_});
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().display(), HasSubstr("not a PNG file"));
  EXPECT_TRUE(logs_.contains(Level::Error, "failed to initialize tray icon"));
  // Told to stop, not waited for.
  auto run = servers_.run(0);
  // The stop can land after run_tray has returned, so the flag is polled, about five seconds at
  // most.
  for (int i = 0; i < 5000 && !run->stopped_by_signal; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(run->stopped_by_signal);
}

// When the shell cannot create its event loop, run_tray returns an error whose text names the
// event loop.
TEST_F(TrayTest, AnEventLoopThatCannotBeCreatedFailsTheRunInAnOrderlyWay) {
  write_config();
  auto config = state::load_config(credentials_, files_, data_dir());
  ASSERT_TRUE(config);
  shell_.fail_when = [](std::string_view operation) -> std::optional<support::Error> {
    if (operation == "create_event_loop") return support::Error::other("failed to create the event loop: no display");
    return std::nullopt;
  };
  const auto result = run_tray(fake_.platform(), data_dir(), state::SharedConfig(*config), TrayOptions{launcher(), clock_});
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().display(), HasSubstr("event loop"));
}

// A click handler copied out during the run is called after run_tray has returned; that stale
// callback must have no effect, shown by no log events at all.
TEST_F(TrayTest, AClickAfterTheLoopEndedIsDropped) {
  write_config();
  auto config = state::load_config(credentials_, files_, data_dir());
  ASSERT_TRUE(config);
  platform::MenuClickHandler late;
  shell_.script([&](fakes::FakeDesktopShell& s) {
    s.start();
    late = s.click_handler();
    s.click_text("Quit Nudgelet");
  });
  ASSERT_TRUE(run_tray(fake_.platform(), data_dir(), state::SharedConfig(*config), TrayOptions{launcher(), clock_}));
  ASSERT_TRUE(late);
  // Clearing the log first means only events caused by the late click would count.
  logs_.clear();
  late(platform::MenuClick{"item-1"});
  EXPECT_TRUE(logs_.events().empty());
}

// on_loop_exit drops the stop sender after using it, so the server is signalled once, but leaves
// the server thread in place; finish then joins it and succeeds.
TEST_F(TrayTest, LoopExitClosesThePopupAndSignalsTheServerOnce) {
  make_app();
  app().on_loop_exit();
  EXPECT_FALSE(app().server().holds_stop_sender());
  EXPECT_TRUE(app().server().running());  // still joined by the end of the run
  ASSERT_TRUE(app().server().holds_thread());
  EXPECT_TRUE(app().finish());
  EXPECT_TRUE(servers_.run(0)->stopped_by_signal);
}

// --- housekeeping ------------------------------------------------------------------------------

struct StoppedCase {
  // What the fake server thread returns when ended by the test; an empty value is a normal return.
  ServerThreadResult result;
  // When true the thread ends as if it had panicked instead of returning result.
  bool panic;
  // The text expected in the log event, in last_error and in the status line.
  std::string reason;
};

// Three ways the server thread can end on its own: a normal return, which still counts as
// unexpected and gets the generic message, an error return with its own text, and a panic. After
// one tick all show the reason once, server and pairing state are cleared, and a second tick
// neither logs again nor starts a new server.
TEST_F(TrayTest, AServerThatEndsByItselfIsShownWithinOneTickAndNotRestarted) {
  const std::vector<StoppedCase> cases{
      {{}, false, "Nudgelet server stopped unexpectedly"},
      {std::unexpected(std::string("failed to bind pinned HTTPS listener")), false,
       "failed to bind pinned HTTPS listener"},
      {{}, true, "Nudgelet server thread panicked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    logs_.clear();
    // Server starts keep counting across cases in one fixture, so first is the index of the run
    // this case's app starts.
    const std::size_t first = servers_.starts();
    make_app();
    servers_.end(first, c.result, c.panic);
    // Blocks until the server thread has ended, so the tick below sees it finished instead of
    // racing it.
    wait_finished(app().server());
    tick();
    auto events = logs_.find("Nudgelet server stopped unexpectedly");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, Level::Error);
    EXPECT_EQ(events[0].field("error"), c.reason);
    EXPECT_EQ(app().last_error(), c.reason);
    EXPECT_FALSE(app().server().running());
    EXPECT_FALSE(app().server().pairing());
    EXPECT_EQ(status_text(), "Office PC " + dash + " Error: " + c.reason);
    EXPECT_THAT(shell_.tray_icon()->tooltips.back(), HasSubstr("Error: " + c.reason));
    tick();
    EXPECT_EQ(logs_.find("Nudgelet server stopped unexpectedly").size(), 1u);
    EXPECT_EQ(servers_.starts(), first + 1);
    // Drops this case's app so the next case builds its own app and server.
    app_.reset();
  }
}

// After the server has ended, a loop event that arrives before the tick is due only sets the next
// wake-up to the tick's deadline and does not notice the stopped server. Waking at that deadline
// runs the housekeeping, which sees the server gone and sets the following deadline one second
// after the clock's now.
TEST_F(TrayTest, TheOnceASecondWorkWaitsForItsTick) {
  make_app();
  servers_.end(0, {});
  wait_finished(app().server());
  // Events before the tick is due do the wake-up choice only.
  shell_.deliver(platform::OtherLoopEvent{});
  EXPECT_TRUE(app().server().running());
  EXPECT_EQ(shell_.wake_up().deadline, app().next_tick());
  ASSERT_TRUE(shell_.wake());
  EXPECT_FALSE(app().server().running());
  EXPECT_EQ(shell_.wake_up().deadline, clock_->now() + std::chrono::seconds(1));
}

// A device name changed on disk is reloaded in memory at the next tick: status and tooltip show
// the new name and the server is not restarted.
TEST_F(TrayTest, AnEditOfTheDeviceNameReloadsWithoutRestart) {
  make_app();
  write_config([](state::AppConfig& c) { c.device_name = "Den PC"; });
  // Gives the file a later modification time so the next tick treats it as changed.
  touch_later(config_file());
  tick();
  EXPECT_EQ(app().config().snapshot()->device_name, "Den PC");
  EXPECT_TRUE(logs_.contains(Level::Info, "Nudgelet config changed on disk, reloaded in memory"));
  EXPECT_THAT(status_text(), HasSubstr("Den PC " + dash));
  EXPECT_THAT(shell_.tray_icon()->tooltips.back(), HasSubstr("\nDen PC " + dash));
  EXPECT_EQ(servers_.starts(), 1u);

  // The reload's own write of the file is not taken for another change.
  const int loads = credentials_.writes();
  tick();
  tick();
  EXPECT_EQ(credentials_.writes(), loads);
  EXPECT_EQ(logs_.find("Nudgelet config changed on disk, reloaded in memory").size(), 1u);
}

// Changes to the listening settings restart the server: the old run is stopped by signal, a second
// one starts, and the event logs the bind address and the discovery flag. With remote access off
// the bind is the loopback address on 7777; turning it on uses the default bind address unchanged.
TEST_F(TrayTest, AListenerChangeOnDiskRestartsTheServer) {
  struct Case {
    std::string name;
    std::function<void(state::AppConfig&)> change;
    std::string bind;
    bool discovery;
  };
  const std::vector<Case> cases{
      {"tls_port", [](state::AppConfig& c) { c.tls_port = 9443; }, "127.0.0.1:7777", false},
      {"discovery_port", [](state::AppConfig& c) { c.discovery_port = 5000; }, "127.0.0.1:7777", false},
      {"remote on", [](state::AppConfig& c) { c.allow_remote_connections = true; c.allow_discovery = true; },
       state::default_config().bind_address, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Removes the previous case's file, ignoring errors through ec, so each case's app starts from
    // the defaults.
    fs::remove(config_file(), ec);
    logs_.clear();
    const std::size_t index = servers_.starts();
    make_app();
    servers_.run(index);
    write_config(c.change);
    touch_later(config_file());
    tick();
    auto events = logs_.find("Nudgelet config changed on disk, restarting server");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].field("bind"), c.bind);
    EXPECT_EQ(events[0].field("discovery_enabled"), c.discovery ? "true" : "false");
    servers_.run(index + 1);
    EXPECT_EQ(servers_.starts(), index + 2);
    EXPECT_TRUE(servers_.run(index)->stopped_by_signal);
    EXPECT_TRUE(app().server().running());
    app_.reset();
  }
}

// Turning launch_on_startup off on disk makes the next tick call the startup registration with
// false and untick the matching check item.
TEST_F(TrayTest, ALaunchChangeOnDiskSyncsTheRegistration) {
  make_app();
  write_config([](state::AppConfig& c) { c.launch_on_startup = false; });
  touch_later(config_file());
  tick();
  ASSERT_FALSE(desktop_.startup_calls().empty());
  EXPECT_FALSE(desktop_.startup_calls().back().first);
  auto launch = std::dynamic_pointer_cast<platform::CheckMenuItem>(shell_.find_entry("Launch on Windows Startup"));
  EXPECT_FALSE(launch->checked());
}

// With remote access allowed the status is Ready to pair. A tick that changes nothing sets no
// tooltip. After an approval, the next tick shows remote control enabled with exactly one new
// tooltip and no on-disk reload, since the saved file already equals memory.
TEST_F(TrayTest, AnApprovalShowsRemoteControlAtTheNextTick) {
  write_config([](state::AppConfig& c) { c.allow_remote_connections = true; });
  make_app();
  ASSERT_EQ(status_text(), "Office PC " + dash + " Ready to pair");
  auto& tooltips = shell_.tray_icon()->tooltips;
  const std::size_t built = tooltips.size();
  tick();
  EXPECT_EQ(tooltips.size(), built);  // nothing changed: nothing is set again

  // Yes in the approval dialog saves both permission flags, so the file equals memory.
  const api::PairingState& pairing = *app().server().pairing();
  // The scripted true answers Yes in the approval dialog; the prompt is run directly from the
  // test.
  desktop_.script_answers({true});
  prompt_pairing_approval(desktop_, *app().config_watch(), {app().config(), pairing.decision, pairing.pending, app().devices(), "192.168.1.50"});
  ASSERT_TRUE(read_config_file().allow_input_commands);
  tick();
  EXPECT_EQ(status_text(), "Office PC " + dash + " Paired " + dash + " remote control enabled");
  EXPECT_THAT(tooltips.back(), HasSubstr("\nOffice PC " + dash + " Paired " + dash + " remote control enabled\n"));
  EXPECT_TRUE(logs_.find("Nudgelet config changed on disk, reloaded in memory").empty());
  EXPECT_EQ(servers_.starts(), 1u);
  const std::size_t refreshed = tooltips.size();
  EXPECT_EQ(refreshed, built + 1);
  tick();
  EXPECT_EQ(tooltips.size(), refreshed);

  // A change that reached memory only (its save failed) shows all the same.
  app().config().lock()->allow_remote_connections = false;
  tick();
  EXPECT_EQ(status_text(), "Office PC " + dash + " Local only " + dash + " not discoverable");
}

// Out of descriptors, the reload knows nothing about the file: the configuration and the paired
// devices in memory stay, the file is not rewritten, and the next tick tries again.
TEST_F(TrayTest, AReloadThatRunsOutOfDescriptorsKeepsEverythingAndTriesAgain) {
  make_app();
  add_device("d1", "Ana's phone");
  write_config([](state::AppConfig& c) { c.device_name = "Den PC"; });
  touch_later(config_file());
  const std::string on_disk = nudgelet::testing::slurp(config_file());
  // EMFILE is the error for a process out of file descriptors; fail_reads makes every read through
  // the file layer return it until cleared.
  const support::Error exhausted = support::Error::from_errno(EMFILE);
  files_.fail_reads(exhausted);
  tick();
  tick();
  files_.fail_reads(std::nullopt);
  auto events = logs_.find("failed to reload config changes from disk");
  // Two ticks give two error events: a failed reload does not mark the change as handled, so each
  // tick tries again.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, Level::Error);
  // The logged error joins the file's path with the read error's display text.
  EXPECT_EQ(events[0].field("error"), "failed to read " + config_file().string() + ": " + exhausted.display());
  EXPECT_EQ(app().config().snapshot()->device_name, "Office PC");
  EXPECT_EQ(app().devices().snapshot()->devices.size(), 1u);
  EXPECT_EQ(nudgelet::testing::slurp(config_file()), on_disk);
  EXPECT_EQ(servers_.starts(), 1u);
  EXPECT_FALSE(shell_.exit_requested());

  tick();  // descriptors again: the same change is picked up without another edit
  EXPECT_EQ(app().config().snapshot()->device_name, "Den PC");
  EXPECT_EQ(app().devices().snapshot()->devices.size(), 1u);
}

// Adding a device and ticking rebuilds the submenu: the placeholder at index 3 becomes a Revoke
// entry whose label is the device name upper-cased with the apostrophe shown as a space, and
// device_items maps the entry to the id d1.
TEST_F(TrayTest, TheDeviceSubmenuFollowsTheRegistry) {
  make_app();
  add_device("d1", "Ana's phone");
  tick();
  EXPECT_THAT(shell_.describe_menu()[3], "  item Revoke \"ANA S PHONE\"");
  ASSERT_EQ(app().device_items().size(), 1u);
  EXPECT_EQ(app().device_items()[0].second, "d1");
}

}  // namespace
}  // namespace nudgelet::shell::testing
