/*
 * Exercises the tray application's pairing popup against a fake platform. Opening builds a JSON
 * payload carrying a fresh pairing code, creates a hidden window, places and shows it near the
 * tray icon, and draws it on the next redraw the fake shell pumps. The fixture forwards window
 * events and AboutToWait to the app, so pump, window_event and deliver drive the same handlers a
 * real loop would. Other tests cover cleanup after failures, closing events, scale-dependent
 * layout, and render failures that log and close, plus the pure placement and click-outside rules.
 */
#include "shell/popup/popup.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "api/pairing.hpp"
#include "fakes/fake_platform.hpp"
#include "shell/popup/draw.hpp"
#include "fake_servers.hpp"
#include "shell/tray.hpp"
#include "state/tls.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/temp_dir.hpp"

namespace nudgelet::shell {
namespace {

using platform::Monitor;
using platform::PhysicalPosition;
using platform::PhysicalSize;
using platform::PointerButtons;
using platform::ScreenRect;
using platform::WindowEvent;

class PopupTest : public ::testing::Test {
 protected:
  PopupTest() {
    state::AppConfig config = state::default_config();
    // The port of this bind address is what the payload reports as api_port 8080.
    config.bind_address = "0.0.0.0:8080";
    config.device_name = "Office PC";
    shared_config_ = state::SharedConfig(config);
    make_app(true);
    // The route supplies the payload's ip; the adapter holding that same address supplies the mac.
    network_.set_route("192.168.1.20");
    network_.set_adapters(
        {fakes::fake_adapter("Ethernet", {{"192.168.1.20", "255.255.255.0", "192.168.1.255"}}, "AA:BB:CC:DD:EE:FF")});
    // Only these two kinds of loop event reach the app; any other kind does nothing in this
    // handler.
    shell_.attach([this](platform::ActiveLoop& loop, const platform::LoopEvent& event) {
      if (const auto* w = std::get_if<platform::WindowEventFor>(&event)) {
        app_->handle_popup_window_event(w->window, w->event);
      } else if (std::holds_alternative<platform::AboutToWait>(event)) {
        app_->poll_popup_click_outside(loop);
      }
    });
  }

  ~PopupTest() override {
    if (app_) (void)app_->finish();  // stops and waits for its server
  }

  // A tray application on the shared configuration whose server runs, or has been stopped.
  void make_app(bool server_running) {
    const state::SharedDevices devices(state::DeviceRegistry{});
    // Stopping the server right away lets a test see open() refuse with "server is not running".
    ServerHandle server = start_server(shared_config_, devices, ServerLauncher{servers_.body(), std::nullopt});
    if (!server_running) (void)server.stop_server();
    auto watch = std::make_shared<ConfigWatch>(fake_.platform(), data_dir(), shared_config_, ConfigFileTime{});
    app_ = std::make_unique<TrayApp>(fake_.platform(), data_dir(), shared_config_, devices, std::move(server), tmp_.path(), watch);
  }
  void add_tray_icon() {
    // With a tray icon the popup gets an owner handle (0x1234 here); without one it is a top-level
    // window.
    app_->build_tray(shell_.active());
    ASSERT_NE(shell_.tray_icon(), nullptr);
  }

  // open() toggles: while a popup is showing, the call closes it instead of opening another.
  support::Status open() { return app_->open_pairing_popup(shell_.active()); }

  support::json::Value payload() const {
    // Trailing::Reject makes any text after the JSON value fail the parse, which the EXPECT then
    // reports.
    auto parsed = support::json::parse(app_->popup()->payload, support::json::Trailing::Reject);
    EXPECT_TRUE(parsed.has_value());
    return parsed ? *parsed : support::json::Value{};
  }
  // Returns the text of the first member with that key; numbers come back as their text, e.g.
  // "8080".
  static std::optional<std::string> member(const support::json::Value& object, std::string_view key) {
    for (const auto& m : object.members)
      if (m.key == key) return m.value.text;
    return std::nullopt;
  }
  // Keys in the order they appear in the payload, so comparing against a sorted list checks the
  // ordering too.
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const auto& m : payload().members) out.push_back(m.key);
    return out;
  }
  std::size_t live_windows() const { return shell_.live_popups().size(); }

  // The TLS identity lives here; one test writes a damaged identity file into this directory.
  std::filesystem::path data_dir() const { return tmp_.path() / "data"; }

  nudgelet::testing::TempDir tmp_;
  fakes::FakePlatform fake_;
  // These references bind into fake_, so they must be declared after it to be initialised after
  // it.
  fakes::FakeNetworkAdapters& network_ = fake_.network;
  fakes::FakeDesktopShell& shell_ = fake_.desktop_shell;
  state::SharedConfig shared_config_;
  testing::FakeServers servers_;
  // Declared after fake_ and servers_, so it is destroyed before the objects it was built with.
  std::unique_ptr<TrayApp> app_;
  // Collects log events so the render-failure test can inspect the logged error.
  support::log::Capture capture_;
};

TEST_F(PopupTest, OpensPlacedShownAndDrawnWithAFreshPayload) {
  add_tray_icon();
  // Icon at x 1000, y 1040, 24 wide and 40 tall, on the bottom edge of the default monitor.
  shell_.icon_rect = ScreenRect{1000, 1040, 24, 40};
  ASSERT_TRUE(open());

  auto window = shell_.latest_popup();
  ASSERT_TRUE(window);
  EXPECT_EQ(window->attributes.title, "Nudgelet Pairing");
  EXPECT_EQ(window->attributes.logical_width, 280);
  EXPECT_EQ(window->attributes.logical_height, 336);
  EXPECT_FALSE(window->attributes.resizable);
  EXPECT_FALSE(window->attributes.decorations);
  // The window is created hidden and only becomes visible (checked below) once it has been placed.
  EXPECT_FALSE(window->attributes.visible);  // hidden until placed
  EXPECT_EQ(window->attributes.level, platform::WindowLevel::AlwaysOnTop);
  EXPECT_EQ(window->attributes.owner, platform::NativeWindowHandle{0x1234});
  EXPECT_TRUE(window->visible);
  EXPECT_EQ(window->focus_requests, 1);
  // x = icon centre 1012 − 140 (half of 280) = 872; y = icon top 1040 − 12 − 336 = 692.
  EXPECT_EQ(window->outer_position(), (PhysicalPosition{872, 692}));  // centred 12 px above the icon

  // The first frame comes with the redraw the loop delivers after the action.
  EXPECT_TRUE(shell_.frames().empty());
  // At scale 1 the frame has the logical size, 280 x 336.
  shell_.pump();
  ASSERT_EQ(shell_.frames().size(), 1u);
  EXPECT_EQ(shell_.frames()[0].size, (PhysicalSize{280, 336}));

  // Loading again returns the identity the popup used, so its fingerprint must equal the payload's
  // fp.
  const auto identity = state::load_or_create_tls_identity(fake_.files, data_dir());
  ASSERT_TRUE(identity);
  const auto p = payload();
  EXPECT_EQ(keys(), (std::vector<std::string>{"api_port", "fp", "ip", "kind", "mac", "name", "protocol_version",
                                              "tls_port", "token", "v"}));
  EXPECT_EQ(member(p, "api_port"), "8080");
  EXPECT_EQ(member(p, "tls_port"), "7778");
  EXPECT_EQ(member(p, "fp"), identity->fingerprint);
  EXPECT_EQ(member(p, "ip"), "192.168.1.20");
  EXPECT_EQ(member(p, "mac"), "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(member(p, "name"), "Office PC");
  // The token must be a pairing code the server accepts and has not yet used.
  EXPECT_TRUE(api::pairing_code_unused_valid(*app_->server().pairing(), member(p, "token").value_or("")));
  EXPECT_EQ(app_->popup()->device_name, "Office PC");
}

TEST_F(PopupTest, QrCodeChoiceTogglesAndReopensWithANewCode) {
  ASSERT_TRUE(open());
  const std::string first = member(payload(), "token").value_or("");
  EXPECT_EQ(shell_.latest_popup()->attributes.owner, std::nullopt);  // no tray icon: top-level

  ASSERT_TRUE(open());  // closes instead
  EXPECT_FALSE(app_->popup().has_value());
  EXPECT_EQ(live_windows(), 0u);
  // The second call closed the window without creating a new one.
  EXPECT_EQ(shell_.popups_created(), 1);

  ASSERT_TRUE(open());
  const std::string second = member(payload(), "token").value_or("");
  // Reopening issues a new code, and the earlier one stops being valid.
  EXPECT_NE(first, second);
  EXPECT_FALSE(api::pairing_code_valid(*app_->server().pairing(), first));
  EXPECT_TRUE(api::pairing_code_valid(*app_->server().pairing(), second));
}

TEST_F(PopupTest, UnknownAddressIsLeftOutNeverLoopback) {
  // Detection alone finds an address: no MAC then.
  network_.fail_listing("adapters unavailable");
  ASSERT_TRUE(open());
  EXPECT_EQ(member(payload(), "ip"), "192.168.1.20");
  EXPECT_EQ(member(payload(), "mac"), std::nullopt);
  app_->close_pairing_popup();

  // With no route either, ip and mac are both omitted, leaving eight keys; no loopback address is
  // used instead.
  network_.set_route(std::nullopt);
  ASSERT_TRUE(open());
  EXPECT_EQ(keys(), (std::vector<std::string>{"api_port", "fp", "kind", "name", "protocol_version", "tls_port",
                                              "token", "v"}));
  EXPECT_EQ(app_->popup()->payload.find("127.0.0.1"), std::string::npos);
}

TEST_F(PopupTest, FailuresBeforeTheWindowLeaveNoWindow) {
  // The server has been stopped, so open() fails before it makes a window.
  make_app(false);
  auto no_server = open();
  ASSERT_FALSE(no_server);
  EXPECT_EQ(no_server.error().display(), "Nudgelet server is not running; pairing QR is unavailable");

  make_app(true);
  // Throwing while the config lock is held leaves the shared config poisoned, so the next open
  // cannot read it.
  try {
    auto guard = shared_config_.lock();
    throw std::runtime_error("holder panicked");
  } catch (const std::runtime_error&) {
  }
  auto poisoned = open();
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().display(), "failed to access application config");
  // Both failures happen before any window is created.
  EXPECT_EQ(shell_.popups_created(), 0);
  EXPECT_FALSE(app_->popup().has_value());
}

TEST_F(PopupTest, FailuresAfterTheWindowDestroyItAgain) {
  // Each operation is refused in turn; the window made so far must be destroyed and the popup
  // state cleared.
  for (std::string_view operation : {"create_popup_window", "create_framebuffer"}) {
    shell_.fail_when = [operation](std::string_view op) -> std::optional<support::Error> {
      if (op == operation) return support::Error::other(std::string(operation) + " refused");
      return std::nullopt;
    };
    auto opened = open();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().display(), std::string(operation) + " refused");
    EXPECT_EQ(live_windows(), 0u);
    EXPECT_FALSE(app_->popup().has_value());
  }
  shell_.fail_when = nullptr;

  // A damaged TLS identity: the shown window goes away and no pairing code is issued.
  const auto data = data_dir();
  std::filesystem::create_directories(data);
  // Unparsable identity file: loading it fails only after the window exists.
  std::ofstream(data / "nudgelet.tls.json") << "not json";
  auto opened = open();
  ASSERT_FALSE(opened);
  EXPECT_FALSE(opened.error().display().empty());
  // Two windows were made: one in the framebuffer case and one here; the refused
  // create_popup_window made none.
  EXPECT_EQ(shell_.popups_created(), 2);
  EXPECT_EQ(live_windows(), 0u);
  EXPECT_FALSE(app_->popup().has_value());
  // No pairing code stays stored after this failure.
  EXPECT_FALSE(app_->server().pairing()->code.lock()->code.has_value());
}

TEST_F(PopupTest, WindowEventsCloseRedrawOrAreIgnored) {
  struct Case {
    const char* name;
    WindowEvent event;
    bool closes;
  };
  // In KeyPressed and KeyReleased events the second field marks the Escape key; only an Escape
  // press closes, not its release.
  const Case cases[] = {
      {"close requested", {WindowEvent::Kind::CloseRequested}, true},
      {"focus lost", {WindowEvent::Kind::FocusLost}, true},
      {"escape pressed", {WindowEvent::Kind::KeyPressed, true}, true},
      {"escape released", {WindowEvent::Kind::KeyReleased, true}, false},
      {"other key", {WindowEvent::Kind::KeyPressed, false}, false},
      {"focus gained", {WindowEvent::Kind::Focused}, false},
      {"other", {WindowEvent::Kind::Other}, false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(open());
    const platform::WindowId id = app_->popup()->window->id();
    // An event for a different window id must not close this popup.
    shell_.window_event(id + 1000, {WindowEvent::Kind::CloseRequested});  // another window: ignored
    ASSERT_TRUE(app_->popup().has_value()) << c.name;
    shell_.window_event(id, c.event);
    EXPECT_EQ(!app_->popup().has_value(), c.closes) << c.name;
    // Closing after every case makes the next open() open a popup rather than toggle one closed.
    app_->close_pairing_popup();
  }
  EXPECT_EQ(live_windows(), 0u);
}

TEST_F(PopupTest, ResizeRedrawsAtTheNewSizeAndScaleChoosesTheLayout) {
  // 280 x 336 at 1.25 gives 350 x 420, wide enough for the wide layout.
  shell_.popup_scale = 1.25;
  ASSERT_TRUE(open());
  shell_.pump();
  ASSERT_EQ(shell_.frames().size(), 1u);
  EXPECT_EQ(shell_.frames()[0].size, (PhysicalSize{350, 420}));

  auto window = shell_.latest_popup();
  // A width of 339 falls below the 340 threshold, so the compact layout is used again.
  window->set_client_size({339, 400});
  shell_.window_event(window->id(), {WindowEvent::Kind::Resized, false, {339, 400}});
  ASSERT_EQ(shell_.frames().size(), 2u);
  EXPECT_EQ(shell_.frames()[1].size, (PhysicalSize{339, 400}));
  // Compact again below 340: the title is drawn at scale 2, so nothing of it reaches row 22 + 16.
  const auto& frame = shell_.frames()[1];
  bool title_row_16 = false;
  // At scale 2 the title covers rows 22 to 37, so row 38 is empty; at scale 3 it would reach row
  // 45.
  for (std::uint32_t x = 0; x < 339; ++x) title_row_16 |= frame.at(x, 22 + 16) == popup_colour::title;
  EXPECT_FALSE(title_row_16);
}

TEST_F(PopupTest, RenderFailureIsLoggedAndClosesThePopup) {
  // A name that pushes the payload beyond QR version 40.
  shared_config_.lock()->device_name = std::string(2400, 'n');
  ASSERT_TRUE(open());
  shell_.pump();
  EXPECT_FALSE(app_->popup().has_value());
  EXPECT_EQ(live_windows(), 0u);
  const auto events = capture_.find("failed to render pairing popup");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, support::log::Level::Error);
  EXPECT_EQ(events[0].target, "nudgelet_companion::tray");
  // The logged error keeps the encoder's message after the fixed prefix.
  EXPECT_TRUE(events[0].field("error").value_or("").starts_with("failed to encode pairing payload as QR: "));

  // Presenting that fails: the framebuffer's error.
  shared_config_.lock()->device_name = "Office PC";
  // Now drawing works, and the framebuffer's present is the step that fails.
  shell_.fail_when = [](std::string_view op) -> std::optional<support::Error> {
    if (op == "present") return support::Error::other("present refused");
    return std::nullopt;
  };
  ASSERT_TRUE(open());
  shell_.pump();
  EXPECT_FALSE(app_->popup().has_value());
  // back() is the newest of the logged events, the one from this second failure.
  EXPECT_EQ(capture_.find("failed to render pairing popup").back().field("error"), "present refused");
}

TEST_F(PopupTest, OnlyANewPressOutsideClosesThePopup) {
  // The popup sits at (1632, 724) to (1912, 1060) on the default monitor.
  shell_.buttons = PointerButtons{true, false, false};  // left held while it opens
  ASSERT_TRUE(open());
  shell_.cursor = PhysicalPosition{10, 10};
  auto tick = [&] { shell_.deliver(platform::OtherLoopEvent{}); };

  tick();  // still held: no new press
  EXPECT_TRUE(app_->popup().has_value());
  shell_.buttons = PointerButtons{};
  tick();  // released outside: never closes
  EXPECT_TRUE(app_->popup().has_value());

  // The top-left pixel is inside, because the left and top edges are inclusive.
  shell_.cursor = PhysicalPosition{1632, 724};  // inside, at the top-left corner
  shell_.buttons = PointerButtons{false, true, false};
  tick();
  EXPECT_TRUE(app_->popup().has_value());

  // With no cursor position nothing closes, but the held buttons are still remembered, so they are
  // not new on the next tick.
  shell_.cursor = std::nullopt;  // cursor unreadable: no close, but the states are kept
  shell_.buttons = PointerButtons{false, true, true};
  tick();
  EXPECT_TRUE(app_->popup().has_value());

  // 1632 + 280 = 1912, the first column past the window, since the right edge is exclusive.
  shell_.cursor = PhysicalPosition{1912, 800};  // just right of the window
  tick();                                        // nothing new pressed
  EXPECT_TRUE(app_->popup().has_value());
  shell_.buttons = PointerButtons{true, true, true};  // left newly pressed while the others are held
  tick();
  EXPECT_FALSE(app_->popup().has_value());
  EXPECT_EQ(live_windows(), 0u);
}

TEST(PopupPlacementTest, MonitorRectAndContainment) {
  const std::vector<Monitor> monitors{
      Monitor{PhysicalPosition{0, 0}, PhysicalSize{1920, 1080}},
      Monitor{PhysicalPosition{1920, -200}, PhysicalSize{1280, 1024}},
      Monitor{std::nullopt, PhysicalSize{800, 600}},
  };
  // right = 1920 + 1280 = 3200; bottom = −200 + 1024 = 824.
  EXPECT_EQ(monitor_rect(monitors[1]), (MonitorRect{1920, -200, 3200, 824}));
  EXPECT_EQ(monitor_rect(monitors[2]), (MonitorRect{0, 0, 800, 600}));  // position unknown: (0, 0)
  // max − 5 + 100 would overflow, so the right edge saturates at the int32 maximum.
  EXPECT_EQ(monitor_rect(Monitor{PhysicalPosition{std::numeric_limits<std::int32_t>::max() - 5, 0},
                                 PhysicalSize{100, 100}})
                .right,
            std::numeric_limits<std::int32_t>::max());

  EXPECT_EQ(find_monitor_containing(monitors, 1919, 1079), monitors[0]);
  // x 1920 lies outside monitor 0, whose right edge 1920 is exclusive, so the second monitor
  // matches.
  EXPECT_EQ(find_monitor_containing(monitors, 1920, 0), monitors[1]);  // right and bottom are exclusive
  EXPECT_EQ(find_monitor_containing(monitors, 100, 100), monitors[0]);  // first in list order
  // y 900 is below the second monitor's bottom of 824, and x 1920 is past the first monitor.
  EXPECT_EQ(find_monitor_containing(monitors, 1920, 900), std::nullopt);
  EXPECT_EQ(find_monitor_containing(monitors, -1, 0), std::nullopt);
}

TEST(PopupPlacementTest, PlacementRules) {
  const Monitor main{PhysicalPosition{0, 0}, PhysicalSize{1920, 1080}};
  const Monitor right{PhysicalPosition{1920, 0}, PhysicalSize{1280, 1024}};
  const Monitor small{PhysicalPosition{100, 50}, PhysicalSize{200, 150}};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<Monitor> monitors;
    std::optional<ScreenRect> icon;
    PhysicalSize size;
    PhysicalPosition expected;
  };
  // Worked values: icon unknown gives 1920 − 8 − 280 = 1632 and 1080 − 20 − 336 = 724. An icon at
  // the top gives 40 + 12 = 52. Centring at 1910 − 140 clamps to 1632, and 10 − 140 clamps to 8.
  // On the small monitor the left and top clamps (100 + 8, 50 + 8) win over the right and bottom
  // clamps. The second monitor gives 3012 − 140 = 2872 and 980 − 12 − 336 = 632. The .5
  // coordinates round to 1000 and 1040.
  const Case cases[] = {
      {"icon unknown: 8 from the right, 20 above the bottom", {main}, std::nullopt, {280, 336}, {1632, 724}},
      {"icon unknown, odd width", {main}, std::nullopt, {281, 336}, {1631, 724}},
      {"taskbar at the bottom: above the icon", {main}, ScreenRect{1000, 1040, 24, 40}, {280, 336}, {872, 692}},
      {"taskbar at the top: below the icon", {main}, ScreenRect{1000, 0, 24, 40}, {280, 336}, {872, 52}},
      {"icon near the right edge", {main}, ScreenRect{1900, 1040, 20, 40}, {280, 336}, {1632, 692}},
      {"icon near the left edge", {main}, ScreenRect{0, 1040, 20, 40}, {280, 336}, {8, 692}},
      {"taskbar at the top, bottom clamp", {small}, ScreenRect{150, 60, 20, 20}, {280, 336}, {108, 58}},
      {"monitor smaller than the popup, icon unknown", {small}, std::nullopt, {280, 336}, {108, 58}},
      {"icon on the second monitor", {main, right}, ScreenRect{3000, 980, 24, 34}, {280, 336}, {2872, 632}},
      {"icon on no monitor: the first", {main, right}, ScreenRect{-500, -500, 24, 24}, {280, 336}, {8, 8}},
      {"rounding half away from zero", {main}, ScreenRect{999.5, 1039.5, 24, 40}, {280, 336}, {872, 692}},
      {"not-a-number counts as 0", {main}, ScreenRect{nan, nan, 24, 40}, {280, 336}, {8, 52}},
      {"no monitors", {}, ScreenRect{1000, 1040, 24, 40}, {280, 336}, {0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(place_pairing_popup(c.monitors, c.icon, c.size), c.expected) << c.name;
  }
}

TEST(PopupPlacementTest, ClickRuleNeedsANewPressOutside) {
  const PhysicalPosition at{100, 100};
  const PhysicalSize size{280, 336};
  struct Case {
    const char* name;
    PointerButtons before, now;
    std::optional<PhysicalPosition> cursor;
    bool closes;
  };
  const Case cases[] = {
      {"new press left of the window", {}, {true, false, false}, PhysicalPosition{99, 200}, true},
      {"new press on the last column inside", {}, {true, false, false}, PhysicalPosition{379, 435}, false},
      {"new press one past the right edge", {}, {false, false, true}, PhysicalPosition{380, 200}, true},
      {"new press one past the bottom edge", {}, {false, true, false}, PhysicalPosition{200, 436}, true},
      {"held from before", {true, false, false}, {true, false, false}, PhysicalPosition{0, 0}, false},
      {"second button while one is held", {true, false, false}, {true, true, false}, PhysicalPosition{0, 0}, true},
      {"release", {true, false, false}, {}, PhysicalPosition{0, 0}, false},
      {"cursor unknown", {}, {true, false, false}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    // click_outside_popup overwrites the remembered buttons with the current ones in every case,
    // whether or not it closes.
    PointerButtons remembered = c.before;
    EXPECT_EQ(click_outside_popup(remembered, c.now, c.cursor, at, size), c.closes) << c.name;
    EXPECT_EQ(remembered, c.now) << c.name;
  }
  // Sums saturate at the edge of the coordinate range.
  PointerButtons remembered{};
  // far_away.x + 280 saturates instead of wrapping, so the cursor at max − 1 counts as inside and
  // nothing closes.
  const PhysicalPosition far_away{std::numeric_limits<std::int32_t>::max() - 10, 0};
  EXPECT_FALSE(click_outside_popup(remembered, {true, false, false},
                                   PhysicalPosition{std::numeric_limits<std::int32_t>::max() - 1, 5}, far_away, size));
}

}  // namespace
}  // namespace nudgelet::shell
