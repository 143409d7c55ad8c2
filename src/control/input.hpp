#pragma once
// Synthesised mouse and keyboard input for the input commands, written once over the platform's
// input sink: buttons, cursor moves, the wheel, named and layout keys, key combinations, typed
// text and media keys. Calls block their thread for the pacing
// pauses (20 ms per key click and per typed character).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "control/command.hpp"
#include "platform/input_sink.hpp"
#include "support/error.hpp"

namespace nudgelet::control {

// A key with a virtual-key code.
struct NamedKey {
  std::uint16_t virtual_key = 0;
  bool operator==(const NamedKey&) const = default;
};
// The key that types one character on the current layout, sent by scan code.
struct LayoutKey {
  char32_t character = 0;
  bool operator==(const LayoutKey&) const = default;
};
using Key = std::variant<NamedKey, LayoutKey>;

// One click, or two in a row without a pause.
void click_mouse_button(platform::InputSink& sink, PointerButton button, bool double_click);
// Presses or releases the button; nothing else.
void set_mouse_button_state(platform::InputSink& sink, PointerButton button, ButtonDirection direction);
// Moves the cursor by the deltas (wrapping sums); the error "Unable to move mouse" when the
// cursor cannot be placed.
support::Status move_mouse_by(platform::InputSink& sink, std::int32_t delta_x, std::int32_t delta_y);
// One wheel event: -120 x steps for up, +120 x steps for down; three steps when no amount is given.
void scroll_mouse(platform::InputSink& sink, ScrollDirection direction, std::optional<std::int32_t> amount);

// The key a name stands for: trimmed, ASCII capitals lowered, one of the named keys, else the
// layout key of a single character; nothing otherwise.
std::optional<Key> lookup_key_name(std::string_view name);
// The parts between "+" signs, trimmed, empty ones dropped.
std::vector<std::string> split_key_combination(std::string_view text);
// A key, or modifiers held around a final key ("ctrl+shift+esc"). Errors: "unsupported key: ...",
// "unsupported modifier: ...", "key combination is empty", and the Ctrl+Alt+Delete refusal.
support::Status send_key_combination(platform::InputSink& sink, std::string_view text);
// Each character as Unicode key events, 20 ms between its down and up events.
void type_text(platform::InputSink& sink, std::string_view text);
// A click of the media key.
support::Status press_media_key(platform::InputSink& sink, MediaAction action);

}  // namespace nudgelet::control
