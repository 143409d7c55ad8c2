#include "control/input.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "fakes/fake_input_sink.hpp"

namespace nudgelet::control {
namespace {

namespace in = platform::input;
using fakes::InputEvent;
using fakes::Pause;
using platform::KeyRecord;
using platform::MouseRecord;

constexpr Pause pacing{std::chrono::milliseconds(20)};

InputEvent down(std::uint16_t vk) { return KeyRecord{vk, 0, 0}; }
InputEvent up(std::uint16_t vk) { return KeyRecord{vk, 0, in::key_up}; }
// The fake layout's scan code of a character: 0x100 + its UTF-16 unit.
InputEvent scan_down(char16_t c) { return KeyRecord{0, static_cast<std::uint16_t>(0x100 + c), in::key_scancode}; }
InputEvent scan_up(char16_t c) {
  return KeyRecord{0, static_cast<std::uint16_t>(0x100 + c), in::key_scancode | in::key_up};
}
InputEvent unicode_down(char16_t u) { return KeyRecord{0, u, in::key_unicode}; }
InputEvent unicode_up(char16_t u) { return KeyRecord{0, u, in::key_unicode | in::key_up}; }
InputEvent mouse(std::uint32_t flags, std::int32_t data = 0) { return MouseRecord{flags, data}; }

class InputTest : public ::testing::Test {
 protected:
  fakes::FakeInputSink sink;
};

TEST_F(InputTest, LooksUpKeyNames) {
  struct Case {
    std::string name;
    std::optional<Key> key;
  };
  const std::vector<Case> cases = {
      {"enter", NamedKey{in::vk_return}},
      {"  Enter\t", NamedKey{in::vk_return}},
      {"RETURN", NamedKey{in::vk_return}},
      {"f1", NamedKey{0x70}},
      {"F12", NamedKey{0x7B}},
      {"pageup", NamedKey{in::vk_prior}},
      {"super", NamedKey{in::vk_lwin}},
      {"previoustrack", NamedKey{in::vk_media_prev_track}},
      {"volumemute", NamedKey{in::vk_volume_mute}},
      {"a", LayoutKey{U'a'}},
      {"A", LayoutKey{U'a'}},
      {"\u00C9", LayoutKey{U'\u00C9'}},  // only ASCII capitals are lowered
      {"\u00A0x\u3000", LayoutKey{U'x'}},  // Unicode white space trimmed
      {"\U0001F600", LayoutKey{U'\U0001F600'}},
      {"+", LayoutKey{U'+'}},
      {"f0", std::nullopt},
      {"f13", std::nullopt},
      {"pgup", std::nullopt},
      {"insert", std::nullopt},
      {"capslock", std::nullopt},
      {"option", std::nullopt},
      {"volume_up", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"ab", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(lookup_key_name(c.name), c.key) << c.name;
}

TEST_F(InputTest, SplitsCombinations) {
  EXPECT_EQ(split_key_combination(" Ctrl + C "), (std::vector<std::string>{"Ctrl", "C"}));
  EXPECT_EQ(split_key_combination("ctrl++"), (std::vector<std::string>{"ctrl"}));
  EXPECT_TRUE(split_key_combination(" + +  + ").empty());
}

struct ComboCase {
  std::string text;
  std::vector<InputEvent> events;
  std::string error;  // empty: success
};

TEST_F(InputTest, SendsKeyCombinations) {
  const std::string cad = "Ctrl+Alt+Delete cannot be sent as keystrokes; use the security_screen command instead";
  const std::vector<ComboCase> cases = {
      {"ctrl+shift+esc",
       {down(in::vk_control), down(in::vk_shift), down(in::vk_escape), pacing, up(in::vk_escape), up(in::vk_shift),
        up(in::vk_control)},
       ""},
      {"Ctrl + C", {down(in::vk_control), scan_down(u'c'), pacing, scan_up(u'c'), up(in::vk_control)}, ""},
      {" Enter ", {down(in::vk_return), pacing, up(in::vk_return)}, ""},
      {"ctrl++", {down(in::vk_control), pacing, up(in::vk_control)}, ""},
      {"Control+Alt+Del", {}, cad},
      {"del+ctrl+alt", {}, cad},
      {"ctrl+alt+shift+del",
       {down(in::vk_control), down(in::vk_menu), down(in::vk_shift), down(in::vk_delete), pacing, up(in::vk_delete),
        up(in::vk_shift), up(in::vk_menu), up(in::vk_control)},
       ""},
      {"ctrl+Foo+a", {down(in::vk_control), up(in::vk_control)}, "unsupported modifier: Foo"},
      {"ctrl+shift+ Bogus ",
       {down(in::vk_control), down(in::vk_shift), up(in::vk_shift), up(in::vk_control)},
       "unsupported key: Bogus"},
      {" + + ", {}, "key combination is empty"},
      {"", {}, "unsupported key: "},
      {" Nope ", {}, "unsupported key:  Nope "},
  };
  for (const auto& c : cases) {
    sink.clear();
    auto sent = send_key_combination(sink, c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(sent.has_value()) << c.text << ": " << sent.error().display();
    } else {
      ASSERT_FALSE(sent.has_value()) << c.text;
      EXPECT_EQ(sent.error().message(), c.error) << c.text;
    }
    EXPECT_EQ(sink.events(), c.events) << c.text;
  }
}

TEST_F(InputTest, LayoutKeysSendOneScanCodeRecordPerUtf16Unit) {
  sink.set_scan_code(u'\xE9', 0x12);
  ASSERT_TRUE(send_key_combination(sink, "\u00E9").has_value());
  EXPECT_EQ(sink.events(), (std::vector<InputEvent>{KeyRecord{0, 0x12, in::key_scancode}, pacing,
                                                    KeyRecord{0, 0x12, in::key_scancode | in::key_up}}));
  sink.clear();
  ASSERT_TRUE(send_key_combination(sink, "\U0001F600").has_value());
  EXPECT_EQ(sink.events(),
            (std::vector<InputEvent>{scan_down(0xD83D), scan_down(0xDE00), pacing, scan_up(0xD83D), scan_up(0xDE00)}));
}

TEST_F(InputTest, MediaKeysClickTheirVirtualKeys) {
  ASSERT_TRUE(press_media_key(sink, MediaAction::VolumeUp).has_value());
  EXPECT_EQ(sink.events(), (std::vector<InputEvent>{down(in::vk_volume_up), pacing, up(in::vk_volume_up)}));
  sink.clear();
  ASSERT_TRUE(press_media_key(sink, MediaAction::Previous).has_value());
  EXPECT_EQ(sink.events(),
            (std::vector<InputEvent>{down(in::vk_media_prev_track), pacing, up(in::vk_media_prev_track)}));
}

TEST_F(InputTest, TypesTextAsUnicodeRecords) {
  type_text(sink, "caf\u00E9s");
  std::vector<InputEvent> expected;
  for (char16_t u : std::u16string(u"caf\u00E9s")) {
    expected.insert(expected.end(), {unicode_down(u), pacing, unicode_up(u)});
  }
  EXPECT_EQ(sink.events(), expected);

  sink.clear();
  type_text(sink, "\U0001F600");
  EXPECT_EQ(sink.events(), (std::vector<InputEvent>{unicode_down(0xD83D), unicode_down(0xDE00), pacing,
                                                    unicode_up(0xD83D), unicode_up(0xDE00)}));

  sink.clear();
  type_text(sink, "");
  EXPECT_TRUE(sink.events().empty());
}

TEST_F(InputTest, ClicksAndHoldsButtons) {
  click_mouse_button(sink, PointerButton::Left, false);
  EXPECT_EQ(sink.events(), (std::vector<InputEvent>{mouse(in::mouse_left_down), mouse(in::mouse_left_up)}));
  sink.clear();
  click_mouse_button(sink, PointerButton::Right, true);
  EXPECT_EQ(sink.events(), (std::vector<InputEvent>{mouse(in::mouse_right_down), mouse(in::mouse_right_up),
                                                    mouse(in::mouse_right_down), mouse(in::mouse_right_up)}));
  sink.clear();
  set_mouse_button_state(sink, PointerButton::Middle, ButtonDirection::Down);
  set_mouse_button_state(sink, PointerButton::Middle, ButtonDirection::Up);
  EXPECT_EQ(sink.events(), (std::vector<InputEvent>{mouse(in::mouse_middle_down), mouse(in::mouse_middle_up)}));
}

TEST_F(InputTest, ScrollsBySteps) {
  struct Case {
    ScrollDirection direction;
    std::optional<std::int32_t> amount;
    std::int32_t delta;
  };
  constexpr std::int32_t max_steps = std::numeric_limits<std::int32_t>::max() / 120;
  const std::vector<Case> cases = {
      {ScrollDirection::Up, std::nullopt, -360},
      {ScrollDirection::Down, std::nullopt, 360},
      {ScrollDirection::Down, -5, 600},
      {ScrollDirection::Up, 0, -120},
      {ScrollDirection::Up, 1, -120},
      {ScrollDirection::Up, -1, -120},
      {ScrollDirection::Up, 7, -840},
      {ScrollDirection::Down, std::numeric_limits<std::int32_t>::min(), 120},
      // Beyond what 32 bits hold, the steps are clamped, keeping the direction.
      {ScrollDirection::Up, std::numeric_limits<std::int32_t>::max(), -120 * max_steps},
  };
  for (const auto& c : cases) {
    sink.clear();
    scroll_mouse(sink, c.direction, c.amount);
    EXPECT_EQ(sink.events(), (std::vector<InputEvent>{mouse(in::mouse_wheel, c.delta)}))
        << (c.amount ? *c.amount : 999);
  }
}

TEST_F(InputTest, MovesTheCursorByWrappingSums) {
  sink.set_cursor(platform::CursorPosition{100, 100});
  ASSERT_TRUE(move_mouse_by(sink, 10, -5).has_value());
  EXPECT_EQ(sink.cursor(), (platform::CursorPosition{110, 95}));

  sink.set_cursor(platform::CursorPosition{std::numeric_limits<std::int32_t>::max(), 0});
  ASSERT_TRUE(move_mouse_by(sink, 1, 0).has_value());
  EXPECT_EQ(sink.cursor(), (platform::CursorPosition{std::numeric_limits<std::int32_t>::min(), 0}));

  sink.set_cursor(std::nullopt);  // an unreadable cursor counts as (0, 0)
  ASSERT_TRUE(move_mouse_by(sink, 3, 4).has_value());
  EXPECT_EQ(sink.cursor(), (platform::CursorPosition{3, 4}));

  sink.set_placing_fails(true);
  auto moved = move_mouse_by(sink, 1, 1);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().message(), "Unable to move mouse");
  EXPECT_TRUE(sink.events().empty());  // placed directly, never by input records
}

}  // namespace
}  // namespace nudgelet::control
