#include "control/command.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nudgelet::control {
namespace {

using support::json::ErrorClass;
using ::testing::HasSubstr;
using C = CommandRequest;

struct ReadCase {
  std::string body;
  CommandRequest expected;
};

TEST(CommandRequestReader, ReadsAcceptedBodies) {
  const std::vector<ReadCase> cases = {
      {R"({"type":"mouse_move","delta_x":5,"delta_y":-3})", {C::MouseMove{5, -3}}},
      {R"({"delta_y":-3,"delta_x":5,"type":"mouse_move"})", {C::MouseMove{5, -3}}},
      {R"({"delta_y":-3,"type":"mouse_move","delta_x":5})", {C::MouseMove{5, -3}}},
      {R"(["mouse_move",5,-3])", {C::MouseMove{5, -3}}},
      {R"({"type":"mouse_move","delta_x":2147483647,"delta_y":-2147483648})",
       {C::MouseMove{2147483647, -2147483647 - 1}}},
      {R"({"type":"mouse_click"})", {C::MouseClick{}}},
      {R"({"type":"mouse_click","button":null,"double":null})", {C::MouseClick{}}},
      {R"(["mouse_click",null,null])", {C::MouseClick{}}},
      {R"({"type":"mouse_click","button":"right","double":true})", {C::MouseClick{PointerButton::Right, true}}},
      {R"({"type":"mouse_button","action":"up"})", {C::MouseButton{std::nullopt, ButtonDirection::Up}}},
      {R"(["mouse_button","middle","down"])", {C::MouseButton{PointerButton::Middle, ButtonDirection::Down}}},
      {R"({"type":"mouse_scroll","direction":"down"})", {C::MouseScroll{ScrollDirection::Down, std::nullopt}}},
      {R"({"type":"mouse_scroll","direction":{"up":{}},"amount":-7})", {C::MouseScroll{ScrollDirection::Up, -7}}},
      {R"({"type":"key_press","key":" Ctrl + C "})", {C::KeyPress{" Ctrl + C "}}},
      {R"({"type":"text_input","text":""})", {C::TextInput{""}}},
      {R"({"type":"text_input","text":"hi","extra":[1,{"a":null}],"mac":"x"})", {C::TextInput{"hi"}}},
      {R"({"type":"media","action":"mute"})", {C::Media{MediaAction::Mute}}},
      {R"({"type":"media","action":{"mute":null}})", {C::Media{MediaAction::Mute}}},
      {R"({"type":"media","action":{"mute":{}}})", {C::Media{MediaAction::Mute}}},
      {R"(["media","volume_down"])", {C::Media{MediaAction::VolumeDown}}},
      {R"({"action":"logoff","type":"system"})", {C::System{SystemAction::Logoff}}},
      {R"({"type":"security_screen"})", {C::SecurityScreen{SecurityScreenFallback::None}}},
      {R"(["security_screen"])", {C::SecurityScreen{SecurityScreenFallback::None}}},
      {R"(["security_screen","lock"])", {C::SecurityScreen{SecurityScreenFallback::Lock}}},
      {R"({"type":"security_screen","fallback":"lock"})", {C::SecurityScreen{SecurityScreenFallback::Lock}}},
      {R"({"type":"wake","mac":"x","port":65535})", {C::Wake{"x", std::nullopt, 65535}}},
      {R"({"type":"wake","mac":"x","port":null,"broadcast":""})", {C::Wake{"x", "", std::nullopt}}},
      {R"(["wake","aa:bb",null,7])", {C::Wake{"aa:bb", std::nullopt, 7}}},
      // A field of another kind is ignored; so is what follows the first value.
      {R"({"type":"mouse_button","button":"left","direction":"down","action":"down"})",
       {C::MouseButton{PointerButton::Left, ButtonDirection::Down}}},
      {R"({"type":"text_input","text":"a"} {"second":)", {C::TextInput{"a"}}},
  };
  for (const auto& c : cases) {
    auto read = read_command_request(c.body);
    ASSERT_TRUE(read.has_value()) << c.body << "\n" << read.error().display();
    EXPECT_EQ(*read, c.expected) << c.body;
  }
}

struct RefusedCase {
  std::string body;
  ErrorClass error_class;
  std::vector<std::string> parts;  // fixed parts of the error text
};

TEST(CommandRequestReader, RefusesMisfits) {
  const std::string kinds =
      "`wake`, `mouse_move`, `mouse_click`, `mouse_button`, `mouse_scroll`, `key_press`, `text_input`, `media`, "
      "`system`, `security_screen`";
  const std::vector<RefusedCase> cases = {
      {R"({"type":"mouse_move","delta_x":5})", ErrorClass::Shape, {"missing field `delta_y`"}},
      {R"({"type":"mouse_move"})", ErrorClass::Shape, {"missing field `delta_x`"}},
      {R"({"type":"mouse_move","delta_x":2147483648,"delta_y":0})", ErrorClass::Shape,
       {"delta_x", "invalid value", "expected i32"}},
      {R"({"type":"mouse_move","delta_x":1.5,"delta_y":0})", ErrorClass::Shape,
       {"delta_x", "invalid type", "expected i32"}},
      {R"({"type":"mouse_move","delta_x":1e2,"delta_y":0})", ErrorClass::Shape, {"invalid type", "expected i32"}},
      {R"({"type":"mouse_move","delta_x":"5","delta_y":0})", ErrorClass::Shape, {"invalid type", "expected i32"}},
      {R"({"type":"mouse_move","delta_x":null,"delta_y":0})", ErrorClass::Shape, {"invalid type", "expected i32"}},
      {R"(["mouse_click"])", ErrorClass::Shape,
       {"invalid length 0", "struct variant CommandRequest::MouseClick with 2 elements"}},
      {R"(["mouse_move",1])", ErrorClass::Shape,
       {"invalid length 1", "struct variant CommandRequest::MouseMove with 2 elements"}},
      {R"(["wake"])", ErrorClass::Shape, {"invalid length 0", "struct variant CommandRequest::Wake with 3 elements"}},
      {R"(["key_press"])", ErrorClass::Shape,
       {"invalid length 0", "struct variant CommandRequest::KeyPress with 1 element"}},
      {R"(["mouse_move",1,2,3])", ErrorClass::Shape, {"invalid length 3", "expected 2 elements in sequence"}},
      {R"(["security_screen","lock","x"])", ErrorClass::Shape, {"invalid length 2", "expected 1 element in sequence"}},
      {R"([])", ErrorClass::Shape, {"missing field `type`"}},
      {R"({"type":"mouse_button","button":"left","direction":"down"})", ErrorClass::Shape,
       {"missing field `action`"}},
      {R"({"type":"media","action":{"mute":1}})", ErrorClass::Shape, {"invalid type", "expected unit"}},
      {R"({"type":"media","action":{}})", ErrorClass::Shape, {"invalid value", "expected map with a single key"}},
      {R"({"type":"media","action":{"mute":null,"next":null}})", ErrorClass::Shape,
       {"invalid value", "expected map with a single key"}},
      {R"({"type":"media","action":"Mute"})", ErrorClass::Shape,
       {"unknown variant `Mute`",
        "`play_pause`, `next`, `previous`, `mute`, `volume_up`, `volume_down`"}},
      {R"({"type":"media","action":5})", ErrorClass::Shape, {"invalid type", "expected string or map"}},
      {R"({"type":"mouse_button","action":"left"})", ErrorClass::Shape, {"unknown variant `left`", "expected `down`", "`up`"}},
      {R"({"type":"mouse_scroll","direction":"left"})", ErrorClass::Shape, {"unknown variant `left`", "expected `up`", "`down`"}},
      {R"({"type":"security_screen","fallback":null})", ErrorClass::Shape, {"invalid type", "expected string or map"}},
      {R"({"type":"wake","mac":"x","port":65536})", ErrorClass::Shape, {"port", "invalid value", "expected u16"}},
      {R"({"type":"wake","mac":"x","port":-1})", ErrorClass::Shape, {"invalid value", "expected u16"}},
      {R"({"type":"wake","mac":5})", ErrorClass::Shape, {"mac", "invalid type", "expected a string"}},
      {R"({"type":"mouse_click","double":"yes"})", ErrorClass::Shape, {"double", "expected a boolean"}},
      {R"({"type":"Wake"})", ErrorClass::Shape, {"unknown variant `Wake`", kinds}},
      {R"({"type":5})", ErrorClass::Shape, {"invalid type", "expected variant identifier"}},
      {R"({"Type":"wake"})", ErrorClass::Shape, {"missing field `type`"}},
      {R"({"type":"wake","type":"wake","mac":"x"})", ErrorClass::Shape, {"duplicate field `type`"}},
      {R"({"type":"key_press","key":"a","key":"b"})", ErrorClass::Shape, {"duplicate field `key`"}},
      // Body order decides between a duplicate and a bad value.
      {R"({"type":"key_press","key":5,"key":"b"})", ErrorClass::Shape, {"key", "expected a string"}},
      {R"("wake")", ErrorClass::Shape, {"invalid type", "internally tagged enum CommandRequest"}},
      {R"(5)", ErrorClass::Shape, {"expected internally tagged enum CommandRequest"}},
      {R"(null)", ErrorClass::Shape, {"expected internally tagged enum CommandRequest"}},
      {"", ErrorClass::Syntax, {}},
      {R"({"type":"wake")", ErrorClass::Syntax, {}},
      // The tag is checked as soon as it is read, before the rest of a broken body.
      {R"({"type":"nope","mac":)", ErrorClass::Shape, {"unknown variant `nope`"}},
      {R"({"type":"wake","mac":)", ErrorClass::Syntax, {}},
      {R"(["nope",)", ErrorClass::Shape, {"unknown variant `nope`"}},
      {R"(["wake",)", ErrorClass::Syntax, {}},
      // A second "type" key is refused as soon as it is read, before its value.
      {R"({"type":"wake","type":)", ErrorClass::Shape, {"duplicate field `type` at line 1 column 21"}},
      {R"({"type":"wake","type")", ErrorClass::Shape, {"duplicate field `type`"}},
  };
  for (const auto& c : cases) {
    auto read = read_command_request(c.body);
    ASSERT_FALSE(read.has_value()) << c.body;
    EXPECT_EQ(read.error().error_class, c.error_class) << c.body << "\n" << read.error().display();
    for (const auto& part : c.parts) EXPECT_THAT(read.error().display(), HasSubstr(part)) << c.body;
  }
}

TEST(CommandRequestReader, LocatesFieldErrorsAtTheObjectsEnd) {
  auto read = read_command_request(R"({"type":"mouse_move","delta_x":1.5})");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().display(), "delta_x: invalid type: floating point `1.5`, expected i32 at line 1 column 35");
}

TEST(CommandRequestReader, LocatesARefusedKindInABrokenArray) {
  auto read = read_command_request("  [\"nope\", ");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().position, (support::json::Position{1, 9}));
}

TEST(WakeRequestReader, ReadsAndRefuses) {
  auto read = read_wake_request(R"({"mac":"aa","broadcast":"10.0.0.255","port":7,"x":[]})");
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(*read, (WakeRequest{"aa", "10.0.0.255", 7}));

  read = read_wake_request(R"(["x",null,null])");
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(*read, (WakeRequest{"x", std::nullopt, std::nullopt}));

  const std::vector<RefusedCase> cases = {
      {R"(["x"])", ErrorClass::Shape, {"invalid length 1", "struct WakeRequest with 3 elements"}},
      {R"(["x",null,null,1])", ErrorClass::Syntax, {}},
      {R"({"broadcast":"b"})", ErrorClass::Shape, {"missing field `mac`"}},
      {R"({"mac":"a","mac":"b"})", ErrorClass::Shape, {"duplicate field `mac`"}},
      {R"({"mac":"a","port":70000})", ErrorClass::Shape, {"port", "invalid value", "expected u16"}},
      {R"("x")", ErrorClass::Shape, {"invalid type", "expected struct WakeRequest"}},
      // Fields are checked as the keys come, before a later syntax error.
      {R"({"mac":5,)", ErrorClass::Shape, {"mac", "expected a string"}},
      {R"({"mac":"a",)", ErrorClass::Syntax, {}},
      // A key given twice is refused as soon as it is read, before its value.
      {R"({"mac":"x","mac":)", ErrorClass::Shape, {"duplicate field `mac` at line 1 column 16"}},
      {R"({"mac":"x","mac")", ErrorClass::Shape, {"duplicate field `mac`"}},
      // Elements are checked as they come, too.
      {R"([5,)", ErrorClass::Shape, {"mac: invalid type: integer `5`, expected a string"}},
      {R"(["x",5,)", ErrorClass::Shape, {"broadcast", "expected a string"}},
      {R"(["x",null,70000)", ErrorClass::Shape, {"port", "invalid value", "expected u16"}},
      {R"(["x",null,null,1,)", ErrorClass::Syntax, {"trailing characters at line 1 column 16"}},
      {R"(["x",null)", ErrorClass::Syntax, {}},
  };
  for (const auto& c : cases) {
    auto refused = read_wake_request(c.body);
    ASSERT_FALSE(refused.has_value()) << c.body;
    EXPECT_EQ(refused.error().error_class, c.error_class) << c.body << "\n" << refused.error().display();
    for (const auto& part : c.parts) EXPECT_THAT(refused.error().display(), HasSubstr(part)) << c.body;
  }
}

}  // namespace
}  // namespace nudgelet::control
