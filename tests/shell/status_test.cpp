// The status line, the tooltip and the "Connected Devices" submenu.

#include "shell/status.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tray_fixture.hpp"

namespace nudgelet::shell::testing {
namespace {

using ::testing::HasSubstr;

const std::string dash = "\u2014";

class StatusTest : public TrayTest {
 protected:
  // Changes the shared config under its lock without refreshing the tray; tests call
  // refresh_tray_status afterwards.
  void set_config(const std::function<void(state::AppConfig&)>& change) {
    auto guard = app().config().lock();
    change(*guard);
  }
  // Splits the most recent tooltip on '\n'; the piece after the last newline is always added, so
  // "a\nb" gives {"a", "b"} and a trailing newline gives an empty last line.
  std::vector<std::string> tooltip_lines() {
    std::vector<std::string> lines;
    std::string text = shell_.tray_icon()->tooltips.back();
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(text.substr(start, nl - start));
    }
    lines.push_back(text.substr(start));
    return lines;
  }
};

// Each row sets up the first applicable state in turn: an error wins over a stopped server, and a
// stopped server wins over the flags. Remote connections with input or power give Paired, remote
// alone gives Ready to pair, and no remote gives Local only.
TEST_F(StatusTest, TheStatusLineNamesTheFirstStateThatApplies) {
  make_app();
  struct Case {
    bool running;
    bool remote;
    bool input;
    bool power;
    std::optional<std::string> error;
    std::string expected;
  };
  const std::vector<Case> cases{
      {true, false, false, false, std::nullopt, "Office PC " + dash + " Local only " + dash + " not discoverable"},
      {false, false, true, true, std::nullopt, "Office PC " + dash + " Server not running"},
      {true, true, true, false, std::nullopt, "Office PC " + dash + " Paired " + dash + " remote control enabled"},
      {true, true, false, true, std::nullopt, "Office PC " + dash + " Paired " + dash + " remote control enabled"},
      {true, true, false, false, std::nullopt, "Office PC " + dash + " Ready to pair"},
      {false, true, true, false, "Nudgelet server stopped unexpectedly",
       "Office PC " + dash + " Error: Nudgelet server stopped unexpectedly"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // Starts from the loaded configuration so only the fields under test differ; discovery is off
    // in every row, which is why Local only ends with not discoverable.
    state::AppConfig config = *app().config().snapshot();
    config.allow_remote_connections = c.remote;
    config.allow_discovery = false;
    config.allow_input_commands = c.input;
    config.allow_power_commands = c.power;
    EXPECT_EQ(format_status_line(config, c.running, c.error), c.expected);
  }
  // The tray's own: its server runs, remote connections are off and no error is recorded.
  EXPECT_EQ(app().status_line(), cases[0].expected);
}

// A guard held during a throw poisons the config; the status line falls back to a fixed text and
// refreshing returns the lock error.
TEST_F(StatusTest, APoisonedConfigurationGivesTheUnavailableLineAndARefreshError) {
  make_app();
  try {
    auto guard = app().config().lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(app().status_line(), "Status unavailable (see logs)");
  auto refreshed = app().refresh_tray_status();
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().display(), "failed to access application config");
}

TEST_F(StatusTest, TheTooltipsAddressLine) {
  make_app();
  EXPECT_EQ(tooltip_lines(), (std::vector<std::string>{"Nudgelet Companion",
                                                        "Office PC " + dash + " Local only " + dash + " not discoverable",
                                                        "localhost:7777"}));
  set_config([](state::AppConfig& c) {
    c.allow_remote_connections = true;
    c.allow_input_commands = true;
  });
  ASSERT_TRUE(app().refresh_tray_status());
  EXPECT_EQ(tooltip_lines()[1], "Office PC " + dash + " Paired " + dash + " remote control enabled");
  EXPECT_EQ(tooltip_lines()[2], "port 7777");

  network_.set_route("192.168.1.20");
  set_config([](state::AppConfig& c) { c.bind_address = "0.0.0.0:8080"; });
  ASSERT_TRUE(app().refresh_tray_status());
  EXPECT_EQ(tooltip_lines()[2], "192.168.1.20:8080");
}

TEST_F(StatusTest, ALongTooltipIsCutToWhatTheNotificationAreaKeeps) {
  // 200 ASCII characters plus one character outside the Basic Multilingual Plane, which takes two
  // UTF-16 units.
  write_config([](state::AppConfig& c) { c.device_name = std::string(200, 'x') + "\U0001F600"; });
  make_app();
  // The limit is counted in UTF-16 units, so the tooltip is converted before its length of 127 is
  // checked.
  const std::u16string units = support::to_utf16(shell_.tray_icon()->tooltips.back());
  EXPECT_EQ(units.size(), 127u);
  EXPECT_THAT(shell_.tray_icon()->tooltips.back(), ::testing::StartsWith("Nudgelet Companion\nxxxx"));
}

TEST_F(StatusTest, ARefusedTooltipIsReturned) {
  make_app();
  // The fake shell asks fail_when before each operation; only set_tooltip fails here, and the
  // refresh returns that error unchanged.
  shell_.fail_when = [](std::string_view op) -> std::optional<support::Error> {
    if (op == "set_tooltip") return support::Error::other("Shell_NotifyIconW failed");
    return std::nullopt;
  };
  auto refreshed = app().refresh_tray_status();
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().display(), "Shell_NotifyIconW failed");
}

TEST_F(StatusTest, TheSubmenuIsRebuiltOnlyWhenTheListChanges) {
  make_app();
  add_device("d1", "Living-room PC #2");
  add_device("d2", std::string(40, 'a'));
  ASSERT_TRUE(app().refresh_devices_menu(shell_.active()));
  auto menu = shell_.describe_menu();
  // Device names appear upper-cased with '#' removed, and a 40-character name is cut to 29
  // characters followed by "...".
  EXPECT_EQ(menu[3], "  item Revoke \"LIVING-ROOM PC 2\"");
  EXPECT_EQ(menu[4], "  item Revoke \"" + std::string(29, 'A') + "...\"");
  ASSERT_EQ(app().device_items().size(), 2u);
  // The first item's recorded key shows whether the second refresh, with an unchanged list, left
  // the items in place.
  const std::string first_item = app().device_items()[0].first;

  ASSERT_TRUE(app().refresh_devices_menu(shell_.active()));
  EXPECT_EQ(app().device_items()[0].first, first_item);  // the same items, untouched
}

TEST_F(StatusTest, AFailedAppendIsRebuiltFromScratchNextTime) {
  make_app();
  add_device("d1", "Ana");
  add_device("d2", "Ben");
  int appends = 0;
  shell_.fail_when = [&](std::string_view op) -> std::optional<support::Error> {
    // Only the second append to the submenu fails, so one device item has been added when the
    // refresh gives up.
    if (op == "append:Connected Devices" && ++appends == 2) return support::Error::other("AppendMenuW failed");
    return std::nullopt;
  };
  auto refreshed = app().refresh_devices_menu(shell_.active());
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().display(), "AppendMenuW failed");
  EXPECT_EQ(app().device_items().size(), 1u);
  ASSERT_TRUE(app().last_devices());
  // last_devices keeps the list shown before the failure, so the next refresh still sees a change
  // and rebuilds everything.
  EXPECT_TRUE(app().last_devices()->empty());  // still the list shown before

  ASSERT_TRUE(app().refresh_devices_menu(shell_.active()));
  auto menu = shell_.describe_menu();
  EXPECT_EQ(menu[3], "  item Revoke \"ANA\"");
  EXPECT_EQ(menu[4], "  item Revoke \"BEN\"");
  // The rebuilt submenu holds both devices exactly once, followed by the QR Code entry.
  EXPECT_EQ(menu[5], "item QR Code");
  EXPECT_EQ(app().device_items().size(), 2u);
}

TEST_F(StatusTest, WithoutAMenuNothingIsRecorded) {
  // The shell is not started, so no menu exists; refreshing succeeds without recording a device
  // list.
  make_app(false);
  add_device("d1", "Ana");
  ASSERT_TRUE(app().refresh_devices_menu(shell_.active()));
  EXPECT_FALSE(app().last_devices());
  ASSERT_TRUE(app().refresh_tray_status());
}

}  // namespace
}  // namespace nudgelet::shell::testing
