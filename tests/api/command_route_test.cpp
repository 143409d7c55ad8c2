/*
 * Tests the command route, plus the wake route where answers are compared, through routers built
 * over an ApiFixture whose fake platform records input events, process runs and security-screen
 * calls. The cases cover which requests become blocking work for a pool and which are answered at
 * once. They also cover the order of checks (body, then token, then the input or power gate), the
 * events and replies produced from default arguments, and the statuses of failing commands.
 */
#include "api/routes/command.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api_fixture.hpp"
#include "fakes/fake_input_sink.hpp"
#include "fakes/fake_process_runner.hpp"
#include "fakes/fake_security_screen.hpp"

namespace nudgelet::api {
namespace {

namespace in = platform::input;
using ::testing::HasSubstr;
using testing::ApiFixture;
using testing::make_request;
using testing::test_api_token;
using testing::token;

class CommandRouteTest : public ::testing::Test {
 protected:
  ApiFixture api;
  // These are references into the fixture's fake platform, whose records the cases inspect.
  fakes::FakeInputSink& sink = api.fake.input;
  fakes::FakeProcessRunner& runner = api.fake.processes;
  fakes::FakeSecurityScreen& screen = api.fake.security_screen;

  // Sets both permission flags under the configuration lock; a fresh fixture has both off.
  void allow(bool input, bool power) {
    auto config = api.config.lock();
    config->allow_input_commands = input;
    config->allow_power_commands = power;
  }

  // Always adds the JSON content type and builds a new router, so each request sees api.state,
  // including headless, as it was set just before the call.
  Response send(std::string body, Headers headers = testing::token(test_api_token)) {
    headers.emplace_back("content-type", "application/json");
    Router router = build_api_router(api.state);
    return router.handle(make_request("POST", "/v1/command", std::move(headers), std::move(body)));
  }
};

// These build reply bodies in the route's format. The message is pasted in without escaping, so
// only messages without quotes or backslashes fit.
std::string ok(std::string_view message) { return R"({"ok":true,"message":")" + std::string(message) + "\"}"; }
std::string refused(std::string_view message) {
  return R"({"ok":false,"message":")" + std::string(message) + "\"}";
}

// Where a request's work runs is decided as its body is read, once: the pointer commands and
// every refusal are replies at once, on the loop; the rest is work for the blocking pool, which
// nothing carries out before it runs.
TEST_F(CommandRouteTest, OnlyPointerCommandsAndRefusalsAreRepliesAtOnce) {
  // Both classes are allowed, so no gate refuses and each case's kind of work depends on the
  // command alone.
  allow(true, true);
  struct Case {
    std::string target, body;
    bool blocking_work;
    Headers headers = testing::token(test_api_token);
  };
  const std::vector<Case> cases = {
      {"/v1/command", R"({"type":"mouse_scroll","direction":"down"})", false},
      {"/v1/command?x=1", R"({ "type" : "mouse_move","delta_x":1,"delta_y":2})", false},
      {"/v1/command", R"({"type":"mouse_click"})", false},
      {"/v1/command", R"({"type":"mouse_button","action":"up"})", false},
      {"/v1/command", R"({"type":"text_input","text":"hello"})", true},
      {"/v1/command", R"({"\u0074ype":"text_input","text":"hello"})", true},
      {"/v1/command", R"({"type":"key_press","key":"a"})", true},
      {"/v1/command", R"({"type":"system","action":"lock"})", true},
      {"/v1/wake", R"({"mac":"AA:BB:CC:DD:EE:FF"})", true},
      {"/v1/command", "not json", false},
      {"/v1/command", R"({"type":"text_input","text":"hello"})", false, testing::token("wrong")},
      {"/v1/wake", R"({"mac":"AA:BB:CC:DD:EE:FF"})", false, testing::token("wrong")},
  };
  const Router router = build_api_router(api.state);
  // Mouse commands are answered on the spot, even with extra spaces or a query string. Text, keys,
  // system commands and wake are deferred, even when type is spelled with a JSON escape. Bodies
  // that do not parse, and wrong tokens, are refused at once whatever the command.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    Headers headers = c.headers;
    headers.emplace_back("content-type", "application/json");
    const std::size_t events_before = sink.events().size();
    Answer answer = router.answer(make_request("POST", c.target, std::move(headers), c.body));
    EXPECT_EQ(std::holds_alternative<BlockingWork<Response>>(answer), c.blocking_work);
    if (c.blocking_work) {
      // Deferred work has not touched the input sink yet.
      EXPECT_EQ(sink.events().size(), events_before);
      reply_now(std::move(answer));  // carried out here, as the pool would
    }
  }
}

TEST_F(CommandRouteTest, GatesByClassAfterAuthentication) {
  struct Case {
    bool input, power, headless;
    std::string body;
    std::uint16_t status;
    std::string reply;
  };
  const std::string move = R"({"type":"mouse_move","delta_x":5,"delta_y":-3})";
  const std::string lock = R"({"type":"system","action":"lock"})";
  // headless refuses input commands even when they are allowed but leaves power commands alone, so
  // lock succeeds headless. security_screen falls under the power gate.
  const std::vector<Case> cases = {
      {false, false, false, move, 403, refused("input commands are disabled in the config")},
      {false, false, true, move, 403, refused("input commands are not available from a non-interactive server")},
      {true, true, true, move, 403, refused("input commands are not available from a non-interactive server")},
      {true, false, false, move, 200, ok("mouse moved by 5, -3")},
      {true, false, false, lock, 403, refused("power commands are disabled in the config")},
      {false, true, true, lock, 200, ok("lock command sent")},
      {true, false, false, R"({"type":"security_screen"})", 403, refused("power commands are disabled in the config")},
  };
  for (const auto& c : cases) {
    allow(c.input, c.power);
    api.state.headless = c.headless;
    Response reply = send(c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body, c.reply) << c.body;
  }
}

TEST_F(CommandRouteTest, RefusesBadTokensBeforeGatesAndBadBodiesBeforeTokens) {
  allow(false, false);
  // With both gates closed, a wrong token still gets 401 rather than 403, so the token is checked
  // first.
  Response wrong = send(R"({"type":"mouse_move","delta_x":1,"delta_y":1})", token("wrong"));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, refused("unauthorized"));

  const std::string code = api.issue_code();
  // A valid pairing code is not accepted on the command route.
  EXPECT_EQ(send(R"({"type":"system","action":"lock"})", token(code)).status, 401);

  // An unknown command sent with no token gets 422, because the body is decoded before the token
  // is checked, and nothing is run or sent.
  Response unknown = send(R"({"type":"reboot"})", {});
  EXPECT_EQ(unknown.status, 422);
  EXPECT_THAT(unknown.body, HasSubstr("unknown variant `reboot`"));
  EXPECT_TRUE(runner.runs().empty());
  EXPECT_TRUE(sink.events().empty());
}

TEST_F(CommandRouteTest, AcceptsPairedPhoneTokens) {
  allow(true, false);
  api.pair_device("phone-1", "phone-secret");
  // The paired phone's secret passes, and a double click records two down-and-up pairs, four
  // events in all.
  Response reply = send(R"({"type":"mouse_click","double":true})", token("phone-secret"));
  EXPECT_EQ(reply.body, ok("mouse double click sent"));
  EXPECT_EQ(sink.events().size(), 4u);
}

TEST_F(CommandRouteTest, InputCommandsUseDefaultsAndAnswer) {
  allow(true, false);
  struct Case {
    std::string body;
    std::uint16_t status;
    std::string reply;
    std::vector<fakes::InputEvent> events;
  };
  const fakes::Pause pacing{std::chrono::milliseconds(20)};
  const std::vector<Case> cases = {
      {R"({"type":"mouse_click"})", 200, ok("mouse click sent"),
       {platform::MouseRecord{in::mouse_left_down, 0}, platform::MouseRecord{in::mouse_left_up, 0}}},
      {R"({"type":"mouse_button","action":"up"})", 200, ok("mouse button state sent"),
       {platform::MouseRecord{in::mouse_left_up, 0}}},
      {R"({"type":"mouse_scroll","direction":"up"})", 200, ok("mouse scroll sent"),
       {platform::MouseRecord{in::mouse_wheel, -360}}},
      {R"({"type":"key_press","key":" Enter "})", 200, ok("key press sent:  Enter "),
       {platform::KeyRecord{in::vk_return, 0, 0}, pacing, platform::KeyRecord{in::vk_return, 0, in::key_up}}},
      {R"({"type":"key_press","key":"hyper"})", 400, refused("unsupported key: hyper"), {}},
      {R"({"type":"key_press","key":"ctrl+alt+del"})", 400,
       refused("Ctrl+Alt+Delete cannot be sent as keystrokes; use the security_screen command instead"), {}},
      {R"({"type":"text_input","text":""})", 200, ok("text input sent"), {}},
      {R"({"type":"media","action":"mute"})", 200, ok("media command sent"),
       {platform::KeyRecord{in::vk_volume_mute, 0, 0}, pacing, platform::KeyRecord{in::vk_volume_mute, 0, in::key_up}}},
  };
  // The cases show these defaults: a click uses the left button, a button action with no button
  // uses the left one, scrolling up with no amount gives a wheel value of -360, and a key press is
  // down, a 20 ms pause, then up. The key text with spaces around it still maps to Return and is
  // echoed as sent. Unknown keys and Ctrl+Alt+Delete answer 400 with no events, and empty text
  // answers 200 with none.
  for (const auto& c : cases) {
    // Clearing the sink makes each case compare only its own events.
    sink.clear();
    Response reply = send(c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body, c.reply) << c.body;
    EXPECT_EQ(sink.events(), c.events) << c.body;
  }

  // When the sink fails to place input, the command answers 500 with the failing action's message.
  sink.set_placing_fails(true);
  Response stuck = send(R"({"type":"mouse_move","delta_x":1,"delta_y":2})");
  EXPECT_EQ(stuck.status, 500);
  EXPECT_EQ(stuck.body, refused("Unable to move mouse"));
}

TEST_F(CommandRouteTest, PowerFailuresAnswer501) {
  allow(false, true);
  // The next power process exits with code 1190, which the route reports as 501 along with the
  // command's process name and that exit code.
  runner.push_exit_code(1190);
  Response reply = send(R"({"type":"system","action":"restart"})");
  EXPECT_EQ(reply.status, 501);
  EXPECT_EQ(reply.body, refused("power-restart exited with status exit code: 1190"));
}

TEST_F(CommandRouteTest, SecurityScreenAlwaysAnswers200WithData) {
  allow(false, true);
  // The security-screen command answers 200 even when it fails, and the outcome is carried in the
  // ok flag and the data object.
  Response reply = send(R"({"type":"security_screen"})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_THAT(reply.body, HasSubstr(R"({"ok":false,"message":"security screen unavailable","data":{"status":"permission_required","action":"none","fallback_used":false,"detail":")"));

  // Headless makes it unsupported, and the lock fallback is not run as a process.
  api.state.headless = true;
  reply = send(R"({"type":"security_screen","fallback":"lock"})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_THAT(reply.body, HasSubstr(R"("status":"unsupported")"));
  EXPECT_TRUE(runner.runs().empty());
}

TEST_F(CommandRouteTest, WakeIsUngated) {
  allow(false, false);
  // Both gates are off, yet the wake command reaches its MAC check and is refused there with 400.
  Response reply = send(R"({"type":"wake","mac":"12345"})");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, refused("MAC address must contain exactly 12 hex digits"));
}

}  // namespace
}  // namespace nudgelet::api
