// The configuration watch against editors: a file caught half-written by a save in place, and an
// edit that the program's own saves must not undo.

#include "shell/config_watch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "shell/prompt.hpp"
#include "tray_fixture.hpp"

namespace nudgelet::shell::testing {
namespace {

using support::log::Level;

constexpr std::string_view reset_warning = "Nudgelet config file is corrupt; resetting to defaults";

class ConfigWatchTest : public TrayTest {
 protected:
  // The token lives in the file, as on a machine without a credential store, so that a reset
  // would show as a new one; input and power commands are on, as after an approval, unless not
  // asked for.
  void start(bool remote_control = true) {
    credentials_.go_out_of_service();
    write_config([remote_control](state::AppConfig& c) {
      c.allow_input_commands = remote_control;
      c.allow_power_commands = remote_control;
    });
    make_app();
    token_ = read_config_file().api_token;
    ASSERT_FALSE(token_.empty());
  }

  // What an editor that saves in place leaves: the file truncated and `text` written so far.
  void write_in_place(std::string_view text) {
    {
      std::ofstream out(config_file(), std::ios::binary | std::ios::trunc);
      out << text;
    }
    touch_later(config_file());
  }
  // The file as it is with this change, written in place.
  std::string edited(const std::function<void(state::AppConfig&)>& change) {
    state::AppConfig config = read_config_file();
    change(config);
    return state::encode_config(config);
  }
  void expect_edit_kept(std::string_view device_name) {
    const state::AppConfig memory = *app().config().snapshot();
    const state::AppConfig file = read_config_file();
    EXPECT_EQ(memory.device_name, device_name);
    EXPECT_EQ(file.device_name, device_name);
    EXPECT_EQ(memory.api_token, token_);
    EXPECT_EQ(file.api_token, token_);
    EXPECT_TRUE(memory.allow_input_commands && memory.allow_power_commands);
    EXPECT_FALSE(logs_.contains(Level::Warn, reset_warning));
  }

  // Another program's save by rename: a new file takes the name.
  void write_by_rename(std::string_view text) {
    const fs::path other = config_file().string() + ".editor";
    std::ofstream(other, std::ios::binary) << text;
    fs::rename(other, config_file());
  }
  // The approval's change, as the desktop user's Yes saves it.
  support::Status approve() {
    return app().config_watch()->save([](state::AppConfig& c) -> support::Status {
      c.allow_input_commands = true;
      c.allow_power_commands = true;
      return {};
    });
  }

  std::string token_;
};

// Two ticks in which the file was empty or cut short, then the editor's text: the edit is applied
// and nothing was reset on the way.
TEST_F(ConfigWatchTest, AFileCaughtHalfWrittenWaitsForTheRestOfTheSave) {
  start();
  const std::string whole = edited([](state::AppConfig& c) { c.device_name = "Caf\u00e9 PC"; });
  const std::size_t cut_in_character = whole.find("\u00e9") + 1;  // inside the two bytes of the é
  const std::vector<std::pair<std::string, std::string>> halves{
      {"empty", ""},
      {"cut in a value", whole.substr(0, whole.find("\"tls_port\"") + 8)},
      {"cut inside a character", whole.substr(0, cut_in_character)},
  };
  for (const auto& [name, half] : halves) {
    SCOPED_TRACE(name);
    write_in_place(half);
    tick();
    tick();  // a second later: still the same half
    EXPECT_EQ(nudgelet::testing::slurp(config_file()), half);
    EXPECT_EQ(app().config().snapshot()->device_name, "Office PC");
    write_in_place(whole);
    tick();
    expect_edit_kept("Caf\u00e9 PC");
    write_in_place(edited([](state::AppConfig& c) { c.device_name = "Office PC"; }));
    tick();
  }
  EXPECT_EQ(servers_.starts(), 1u);
}

// A file that stays damaged gets the reset two ticks after it was first seen so; a file that
// keeps changing is given the same patience again from each change.
TEST_F(ConfigWatchTest, AFileThatStaysDamagedIsResetOnceItHasKeptStillForTwoSeconds) {
  start();
  write_in_place("{\n  \"bind_address\"");
  tick();
  write_in_place("{\n  \"bind_address\": \"0.0.");  // still being written
  tick();
  tick();
  EXPECT_FALSE(logs_.contains(Level::Warn, reset_warning));
  EXPECT_TRUE(app().config().snapshot()->allow_input_commands);
  tick();  // two seconds without a change
  EXPECT_TRUE(logs_.contains(Level::Warn, reset_warning));
  const state::AppConfig memory = *app().config().snapshot();
  EXPECT_FALSE(memory.allow_input_commands);
  EXPECT_TRUE(memory.allow_remote_connections);
  EXPECT_EQ(read_config_file(), memory);
  tick();
  EXPECT_EQ(logs_.find(reset_warning).size(), 1u);
}

// A file deleted while the program runs: its time is absent, and the reload writes the defaults
// for a missing file to a new one; so is a data folder without a file at the start.
TEST_F(ConfigWatchTest, ADeletedFileIsWrittenAgainWithTheDefaults) {
  start();
  fs::remove(config_file());
  tick();
  EXPECT_TRUE(fs::exists(config_file()));
  EXPECT_EQ(read_config_file().device_name, state::default_device_name());
  EXPECT_EQ(app().config().snapshot()->device_name, state::default_device_name());
  EXPECT_TRUE(app().config_mtime().has_value());
  EXPECT_TRUE(logs_.find("failed to reload config changes from disk").empty());

  fs::remove_all(data_dir());
  ConfigWatch watch(fake_.platform(), data_dir(), app().config(), ConfigFileTime{});
  auto nothing = watch.reload_changed();
  ASSERT_TRUE(nothing) << nothing.error().display();
  EXPECT_FALSE(*nothing);
  EXPECT_FALSE(watch.config_mtime().has_value());
}

// Each of the program's saves made right after a hand edit, before the watch's next tick: the
// edit and the save's own change both end up in memory and in the file, and the next tick
// reports the edit as reloaded, once.
TEST_F(ConfigWatchTest, ASaveRightAfterAnEditKeepsTheEdit) {
  struct Case {
    std::string name;
    bool remote_control_before;
    std::function<void()> save;
    std::function<bool(const state::AppConfig&)> saved;
  };
  const std::vector<Case> cases{
      {"the approval", false,
       [this] {
         const api::PairingState& pairing = *app().server().pairing();
         desktop_.script_answers({true});
         prompt_pairing_approval(desktop_, *app().config_watch(),
                                 {app().config(), pairing.decision, pairing.pending, app().devices(), "192.168.1.50"});
       },
       [](const state::AppConfig& c) { return c.allow_input_commands && c.allow_power_commands; }},
      {"Launch on Windows Startup", true, [this] { ASSERT_TRUE(shell_.click_text("Launch on Windows Startup")); },
       [](const state::AppConfig& c) { return !c.launch_on_startup; }},
      {"Rotate Pairing Token", true,
       [this] {
         ASSERT_TRUE(shell_.click_text("Rotate Pairing Token"));
         token_ = read_config_file().api_token;
       },
       [](const state::AppConfig& c) { return !c.api_token.empty(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(config_file(), ec);
    app_.reset();
    logs_.clear();
    start(c.remote_control_before);
    const std::string old_token = token_;
    write_in_place(edited([](state::AppConfig& config) { config.device_name = "Den PC"; }));
    c.save();
    expect_edit_kept("Den PC");
    EXPECT_TRUE(c.saved(*app().config().snapshot()));
    EXPECT_TRUE(c.saved(read_config_file()));
    if (c.name == "Rotate Pairing Token") {
      EXPECT_NE(token_, old_token);
    }
    EXPECT_EQ(logs_.find("failed to handle tray menu event").size(), 0u);

    tick();
    tick();
    EXPECT_EQ(logs_.find("Nudgelet config changed on disk, reloaded in memory").size(), 1u);
    EXPECT_EQ(status_text().rfind("Den PC ", 0), 0u);
    expect_edit_kept("Den PC");
  }
}

// An edit saved while the program writes the file back, after its read and before its rename: the
// write back leaves the edit in the file, and the next tick puts it in memory. The same for a save,
// whose change is then made on top of the edit.
TEST_F(ConfigWatchTest, AnEditLandingWhileTheFileIsWrittenBackIsKept) {
  start();
  write_in_place(edited([](state::AppConfig& c) { c.device_name = "First PC"; }));
  const std::string second = edited([](state::AppConfig& c) { c.device_name = "Second PC"; });
  files_.after_next_read_of(config_file(), [&] { write_by_rename(second); });
  tick();
  EXPECT_EQ(read_config_file().device_name, "Second PC");
  tick();
  expect_edit_kept("Second PC");

  const std::string third = edited([](state::AppConfig& c) {
    c.device_name = "Third PC";
    c.allow_input_commands = c.allow_power_commands = false;
  });
  auto saved = app().config_watch()->save([&](state::AppConfig& c) -> support::Status {
    write_by_rename(third);  // lands between the save's look at the file and its replace
    c.launch_on_startup = false;
    return {};
  });
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(nudgelet::testing::slurp(config_file()), third);
  tick();
  const state::AppConfig file = read_config_file();
  EXPECT_EQ(file.device_name, "Third PC");
  EXPECT_FALSE(file.launch_on_startup);
  EXPECT_FALSE(file.allow_input_commands);
  EXPECT_EQ(*app().config().snapshot(), file);
}

// A save while the file is caught half-written changes memory at once and writes nothing over the
// editor's file: once the editor's text is there, the change goes on top of it; once the patience
// is over, on top of the reset.
TEST_F(ConfigWatchTest, ASaveDuringAnEditorsSaveInPlaceWaitsForTheEditorsText) {
  for (const auto& [text_arrives, tick_first] : {std::pair{true, true}, {true, false}, {false, true}}) {
    SCOPED_TRACE(text_arrives ? "the text arrives" : "the file stays empty");
    SCOPED_TRACE(tick_first ? "seen by a tick first" : "seen by the save first");
    std::error_code ec;
    fs::remove(config_file(), ec);
    app_.reset();
    logs_.clear();
    start(false);
    const std::string text = edited([](state::AppConfig& c) { c.device_name = "Den PC"; });
    write_in_place("");
    if (tick_first) tick();
    ASSERT_TRUE(approve());
    tick();
    EXPECT_EQ(nudgelet::testing::slurp(config_file()), "");
    EXPECT_TRUE(app().config().snapshot()->allow_input_commands);
    if (text_arrives) {
      write_in_place(text);
      tick();
      expect_edit_kept("Den PC");
    } else {
      tick();
      tick();
      EXPECT_TRUE(logs_.contains(Level::Warn, reset_warning));
      EXPECT_TRUE(read_config_file().allow_remote_connections);  // the reset's
    }
    const state::AppConfig file = read_config_file();
    EXPECT_TRUE(file.allow_input_commands && file.allow_power_commands);
    EXPECT_EQ(*app().config().snapshot(), file);
  }
}

// A file that another program holds open without sharing it is busy, not damaged: it is read
// again at every tick and never reset, a save meanwhile waits in memory, and once the file is
// free its edit is taken in with the save's change on top.
TEST_F(ConfigWatchTest, AFileHeldByAnotherProgramIsReadOnceFree) {
  start(false);
  write_in_place(edited([](state::AppConfig& c) { c.device_name = "Den PC"; }));
  const std::string edit = nudgelet::testing::slurp(config_file());
  files_.fail_reads_of(config_file(), support::Error::os(32, support::ErrorKind::ResourceBusy,
                                                         "The process cannot access the file because it is being "
                                                         "used by another process."));
  for (int second = 0; second < 4; ++second) tick();
  ASSERT_TRUE(approve());
  tick();
  EXPECT_FALSE(logs_.contains(Level::Warn, reset_warning));
  EXPECT_FALSE(logs_.contains(Level::Warn, "Nudgelet config file is unreadable; resetting to defaults"));
  EXPECT_EQ(nudgelet::testing::slurp(config_file()), edit);
  EXPECT_EQ(app().config().snapshot()->device_name, "Office PC");

  files_.fail_reads_of(config_file(), std::nullopt);
  tick();
  expect_edit_kept("Den PC");
  EXPECT_EQ(read_config_file(), *app().config().snapshot());
}

// An edit of a listener setting that a save takes in restarts the server at the next tick, as the
// watch's own reload would.
TEST_F(ConfigWatchTest, AListenerEditTakenInByASaveRestartsTheServer) {
  start();
  write_in_place(edited([](state::AppConfig& c) { c.tls_port = 9443; }));
  ASSERT_TRUE(shell_.click_text("Launch on Windows Startup"));
  EXPECT_EQ(servers_.starts(), 1u);
  tick();
  auto events = logs_.find("Nudgelet config changed on disk, restarting server");
  ASSERT_EQ(events.size(), 1u);
  servers_.run(1);
  EXPECT_EQ(servers_.starts(), 2u);
  EXPECT_EQ(read_config_file().tls_port, 9443);
  EXPECT_FALSE(read_config_file().launch_on_startup);
}

}  // namespace
}  // namespace nudgelet::shell::testing
