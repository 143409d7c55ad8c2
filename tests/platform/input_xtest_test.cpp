// The XTest input sink against an Xvfb server the test starts itself; the session's own DISPLAY
// is never used.

#include "platform/linux/input_sink_xtest.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "api/api_fixture.hpp"
#include "api/router.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status

namespace nudgelet::platform::linux_backend {
namespace {

using nudgelet::testing::ScopedEnv;
using nudgelet::testing::XvfbServer;

class XTestSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = XvfbServer::start("1280x1024x24");
    if (!server_) GTEST_SKIP() << "Xvfb is not available";
    display_variable_.emplace("DISPLAY", server_->display());
    observer_ = XOpenDisplay(server_->display().c_str());
    ASSERT_NE(observer_, nullptr);
    sink_ = make_input_sink();
    ASSERT_TRUE(sink_->connect().has_value());
  }
  void TearDown() override {
    sink_.reset();  // closes its connection before the server goes
    if (observer_) XCloseDisplay(observer_);
    display_variable_.reset();
    server_.reset();
  }

  // A command through the API router, with input allowed and this sink as the input backend.
  api::Response post_command(const std::string& body) {
    api::testing::ApiFixture api;
    {
      auto config = api.config.lock();
      config->allow_input_commands = true;
    }
    // The fixture's fakes for everything but input.
    const Platform faked = api.fake.platform();
    const Platform with_sink{faked.credential_store, *sink_,         faked.processes, faked.security_screen,
                             faked.network,          faked.desktop, faked.images,    faked.desktop_shell,
                             faked.files};
    const api::ApiState state = api::new_api_state(with_sink, api.config, api.pairing, api.devices, false, api.clock);
    auto headers = api::testing::token(api::testing::test_api_token);
    headers.emplace_back("content-type", "application/json");
    return api::build_api_router(state).handle(api::testing::make_request("POST", "/v1/command", headers, body));
  }

  // What a second client of the server sees.
  unsigned int pointer_buttons() {
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    XQueryPointer(observer_, XDefaultRootWindow(observer_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return mask;
  }
  std::vector<KeyCode> pressed_keys() {
    char keys[32] = {};
    XQueryKeymap(observer_, keys);
    std::vector<KeyCode> pressed;
    for (int i = 0; i < 256; ++i) {
      if ((keys[i / 8] >> (i % 8)) & 1) pressed.push_back(static_cast<KeyCode>(i));
    }
    return pressed;
  }
  KeySym first_keysym(KeyCode code) {
    int per_code = 0;
    KeySym* syms = XGetKeyboardMapping(observer_, code, 1, &per_code);
    const KeySym sym = (syms && per_code > 0) ? syms[0] : NoSymbol;
    if (syms) XFree(syms);
    return sym;
  }

  std::optional<XvfbServer> server_;
  std::optional<ScopedEnv> display_variable_;
  Display* observer_ = nullptr;
  std::unique_ptr<XTestInputSink> sink_;
};

TEST_F(XTestSinkTest, MouseMoveCommandMovesThePointer) {
  ASSERT_TRUE(sink_->set_cursor_position({100, 100}));
  api::Response reply = post_command(R"({"type":"mouse_move","delta_x":10,"delta_y":-5})");
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, R"({"ok":true,"message":"mouse moved by 10, -5"})");
  EXPECT_EQ(sink_->cursor_position(), (CursorPosition{110, 95}));

  // The server clips the pointer to the screen.
  ASSERT_TRUE(sink_->set_cursor_position({5000, -70000}));
  EXPECT_EQ(sink_->cursor_position(), (CursorPosition{1279, 0}));
}

TEST_F(XTestSinkTest, ButtonsAndNamedKeysReachTheServer) {
  ASSERT_TRUE(sink_->send(MouseRecord{input::mouse_left_down, 0}));
  EXPECT_NE(pointer_buttons() & Button1Mask, 0u);
  ASSERT_TRUE(sink_->send(MouseRecord{input::mouse_left_up, 0}));
  EXPECT_EQ(pointer_buttons() & Button1Mask, 0u);

  const KeyCode control = XKeysymToKeycode(observer_, XK_Control_L);
  ASSERT_NE(control, 0);
  ASSERT_TRUE(sink_->send(KeyRecord{input::vk_control, 0, 0}));
  EXPECT_EQ(pressed_keys(), std::vector<KeyCode>{control});
  ASSERT_TRUE(sink_->send(KeyRecord{input::vk_control, 0, input::key_up}));
  EXPECT_TRUE(pressed_keys().empty());
}

TEST_F(XTestSinkTest, ScrollCommandClicksTheWheelOncePerStep) {
  // Nothing else listens on the root window of this server, so its wheel clicks come here.
  const Window root = XDefaultRootWindow(observer_);
  XSelectInput(observer_, root, ButtonPressMask);
  XSync(observer_, False);
  ASSERT_TRUE(sink_->set_cursor_position({200, 200}));

  for (const auto& [body, button, steps] :
       {std::tuple{R"({"type":"mouse_scroll","direction":"up","amount":2500})", 5u, 2500},
        std::tuple{R"({"type":"mouse_scroll","direction":"down","amount":-1001})", 4u, 1001},
        std::tuple{R"({"type":"mouse_scroll","direction":"down"})", 4u, 3}}) {
    api::Response reply = post_command(body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    // A round trip on the sink's connection has the server handle its clicks; one on ours brings
    // every event they produced.
    ASSERT_TRUE(sink_->cursor_position().has_value());
    XSync(observer_, False);
    int clicks = 0;
    while (XPending(observer_) > 0) {
      XEvent event;
      XNextEvent(observer_, &event);
      if (event.type == ButtonPress && event.xbutton.button == button) ++clicks;
    }
    EXPECT_EQ(clicks, steps) << body;
  }
}

TEST_F(XTestSinkTest, UnicodeRecordsTypeThroughASpareKeycode) {
  struct Case {
    std::u16string units;
    KeySym keysym;
  };
  for (const Case& c : {Case{u"\u00E9", XK_eacute}, Case{u"\U0001F600", 0x0101F600}}) {
    for (char16_t unit : c.units) ASSERT_TRUE(sink_->send(KeyRecord{0, unit, input::key_unicode}));
    auto pressed = pressed_keys();
    ASSERT_EQ(pressed.size(), 1u);
    EXPECT_EQ(first_keysym(pressed[0]), c.keysym);
    for (char16_t unit : c.units) ASSERT_TRUE(sink_->send(KeyRecord{0, unit, input::key_unicode | input::key_up}));
    EXPECT_TRUE(pressed_keys().empty());
  }
  // A layout key is the key that already carries the character.
  EXPECT_EQ(sink_->layout_scan_code(u'c'), XKeysymToKeycode(observer_, XK_c));
}

TEST(XTestSinkWithoutDisplay, ReportsAClearError) {
  ScopedEnv no_display("DISPLAY", std::nullopt);
  auto sink = make_input_sink();
  auto connected = sink->connect();
  ASSERT_FALSE(connected.has_value());
  EXPECT_EQ(connected.error().message(), "cannot open X display: DISPLAY is not set");
  EXPECT_EQ(sink->cursor_position(), std::nullopt);
  EXPECT_FALSE(sink->set_cursor_position({1, 1}));
  EXPECT_FALSE(sink->send(MouseRecord{input::mouse_left_down, 0}));
}

}  // namespace
}  // namespace nudgelet::platform::linux_backend
