#include "control/input.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <utility>

#include "platform/input_sink.hpp"
#include "support/text.hpp"

namespace nudgelet::control {

namespace in = platform::input;
using platform::KeyRecord;
using platform::MouseRecord;

namespace {

constexpr std::chrono::milliseconds key_pacing{20};

void send(platform::InputSink& sink, const platform::InputRecord& record) {
  sink.send(record);  // a refused record is lost, by design
}

void pause(platform::InputSink& sink) { sink.pause(key_pacing); }

struct ButtonFlags {
  std::uint32_t press;
  std::uint32_t release;
};

ButtonFlags flags_of(PointerButton button) {
  switch (button) {
    case PointerButton::Right:
      return {in::mouse_right_down, in::mouse_right_up};
    case PointerButton::Middle:
      return {in::mouse_middle_down, in::mouse_middle_up};
    case PointerButton::Left:
      break;
  }
  return {in::mouse_left_down, in::mouse_left_up};
}

std::int32_t wrapping_add(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct NamedKeyEntry {
  std::string_view name;
  std::uint16_t virtual_key;
};

constexpr std::array<NamedKeyEntry, 53> named_keys{{
    {"up", in::vk_up},
    {"uparrow", in::vk_up},
    {"down", in::vk_down},
    {"downarrow", in::vk_down},
    {"left", in::vk_left},
    {"leftarrow", in::vk_left},
    {"right", in::vk_right},
    {"rightarrow", in::vk_right},
    {"f1", 0x70},
    {"f2", 0x71},
    {"f3", 0x72},
    {"f4", 0x73},
    {"f5", 0x74},
    {"f6", 0x75},
    {"f7", 0x76},
    {"f8", 0x77},
    {"f9", 0x78},
    {"f10", 0x79},
    {"f11", 0x7A},
    {"f12", 0x7B},
    {"tab", in::vk_tab},
    {"del", in::vk_delete},
    {"delete", in::vk_delete},
    {"esc", in::vk_escape},
    {"escape", in::vk_escape},
    {"end", in::vk_end},
    {"home", in::vk_home},
    {"pageup", in::vk_prior},
    {"pagedown", in::vk_next},
    {"alt", in::vk_menu},
    {"ctrl", in::vk_control},
    {"control", in::vk_control},
    {"shift", in::vk_shift},
    {"win", in::vk_lwin},
    {"cmd", in::vk_lwin},
    {"meta", in::vk_lwin},
    {"command", in::vk_lwin},
    {"super", in::vk_lwin},
    {"enter", in::vk_return},
    {"return", in::vk_return},
    {"space", in::vk_space},
    {"backspace", in::vk_back},
    {"volumeup", in::vk_volume_up},
    {"volumedown", in::vk_volume_down},
    {"mute", in::vk_volume_mute},
    {"volumemute", in::vk_volume_mute},
    {"playpause", in::vk_media_play_pause},
    {"mediaplaypause", in::vk_media_play_pause},
    {"nexttrack", in::vk_media_next_track},
    {"medianexttrack", in::vk_media_next_track},
    {"prevtrack", in::vk_media_prev_track},
    {"mediaprevtrack", in::vk_media_prev_track},
    {"previoustrack", in::vk_media_prev_track},
}};

// A layout key is sent by the scan code of each UTF-16 unit of its character.
void send_layout_key(platform::InputSink& sink, char32_t character, std::uint32_t flags) {
  std::string utf8;
  support::append_utf8(utf8, character);
  for (char16_t unit : support::to_utf16(utf8)) {
    sink.send(KeyRecord{0, sink.layout_scan_code(unit), in::key_scancode | flags});
  }
}

void key_down(platform::InputSink& sink, const Key& key) {
  if (const auto* named = std::get_if<NamedKey>(&key)) {
    send(sink, KeyRecord{named->virtual_key, 0, 0});
  } else {
    send_layout_key(sink, std::get<LayoutKey>(key).character, 0);
  }
}

void key_up(platform::InputSink& sink, const Key& key) {
  if (const auto* named = std::get_if<NamedKey>(&key)) {
    send(sink, KeyRecord{named->virtual_key, 0, in::key_up});
  } else {
    send_layout_key(sink, std::get<LayoutKey>(key).character, in::key_up);
  }
}

void click_key(platform::InputSink& sink, const Key& key) {
  key_down(sink, key);
  pause(sink);
  key_up(sink, key);
}

void release_in_reverse(platform::InputSink& sink, const std::vector<Key>& pressed) {
  for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) key_up(sink, *it);
}

// Ctrl, Alt and Delete, each once, under any of their names: the one combination the system
// reserves for its security screen.
bool names_ctrl_alt_delete(const std::vector<std::string>& parts) {
  if (parts.size() != 3) return false;
  bool ctrl = false, alt = false, del = false;
  for (const auto& part : parts) {
    const std::string name = ascii_lower(part);
    if (name == "ctrl" || name == "control") {
      ctrl = true;
    } else if (name == "alt") {
      alt = true;
    } else if (name == "del" || name == "delete") {
      del = true;
    } else {
      return false;
    }
  }
  return ctrl && alt && del;
}

std::string_view media_key_name(MediaAction action) {
  switch (action) {
    case MediaAction::PlayPause:
      return "playpause";
    case MediaAction::Next:
      return "nexttrack";
    case MediaAction::Previous:
      return "prevtrack";
    case MediaAction::Mute:
      return "mute";
    case MediaAction::VolumeUp:
      return "volumeup";
    case MediaAction::VolumeDown:
      return "volumedown";
  }
  return "playpause";
}

}  // namespace

void click_mouse_button(platform::InputSink& sink, PointerButton button, bool double_click) {
  const ButtonFlags flags = flags_of(button);
  for (int i = 0; i < (double_click ? 2 : 1); ++i) {
    send(sink, MouseRecord{flags.press, 0});
    send(sink, MouseRecord{flags.release, 0});
  }
}

void set_mouse_button_state(platform::InputSink& sink, PointerButton button, ButtonDirection direction) {
  const ButtonFlags flags = flags_of(button);
  send(sink, MouseRecord{direction == ButtonDirection::Down ? flags.press : flags.release, 0});
}

support::Status move_mouse_by(platform::InputSink& sink, std::int32_t delta_x, std::int32_t delta_y) {
  const platform::CursorPosition from = sink.cursor_position().value_or(platform::CursorPosition{0, 0});
  if (!sink.set_cursor_position({wrapping_add(from.x, delta_x), wrapping_add(from.y, delta_y)})) {
    return support::fail("Unable to move mouse");
  }
  return {};
}

void scroll_mouse(platform::InputSink& sink, ScrollDirection direction, std::optional<std::int32_t> amount) {
  // Steps are clamped so that 120 steps' worth of delta stays within 32 bits.
  constexpr std::int64_t max_steps = std::numeric_limits<std::int32_t>::max() / in::wheel_step;
  std::int64_t steps = 3;
  if (amount) {
    const std::int64_t magnitude = *amount == std::numeric_limits<std::int32_t>::min() ? 1 : std::abs(std::int64_t{*amount});
    steps = std::clamp<std::int64_t>(magnitude, 1, max_steps);
  }
  const std::int64_t delta = (direction == ScrollDirection::Up ? -1 : 1) * in::wheel_step * steps;
  send(sink, MouseRecord{in::mouse_wheel, static_cast<std::int32_t>(delta)});
}

std::optional<Key> lookup_key_name(std::string_view name) {
  if (!support::is_valid_utf8(name)) return std::nullopt;
  const std::string lowered = ascii_lower(support::trim_white_space(name));
  for (const auto& entry : named_keys) {
    if (entry.name == lowered) return NamedKey{entry.virtual_key};
  }
  if (support::count_scalars(lowered) == 1) {
    std::size_t pos = 0;
    return LayoutKey{support::next_scalar(lowered, pos)};
  }
  return std::nullopt;
}

std::vector<std::string> split_key_combination(std::string_view text) {
  std::vector<std::string> parts;
  if (!support::is_valid_utf8(text)) return parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = text.find('+', start);
    const std::string_view part =
        support::trim_white_space(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (!part.empty()) parts.emplace_back(part);
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  return parts;
}

support::Status send_key_combination(platform::InputSink& sink, std::string_view text) {
  if (text.find('+') == std::string_view::npos) {
    auto key = lookup_key_name(text);
    if (!key) return support::fail("unsupported key: " + std::string(text));
    click_key(sink, *key);
    return {};
  }

  const std::vector<std::string> parts = split_key_combination(text);
  if (parts.empty()) return support::fail("key combination is empty");
  if (names_ctrl_alt_delete(parts)) {
    return support::fail("Ctrl+Alt+Delete cannot be sent as keystrokes; use the security_screen command instead");
  }

  std::vector<Key> pressed;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto modifier = lookup_key_name(parts[i]);
    if (!modifier) {
      release_in_reverse(sink, pressed);
      return support::fail("unsupported modifier: " + parts[i]);
    }
    key_down(sink, *modifier);
    pressed.push_back(*modifier);
  }
  auto last = lookup_key_name(parts.back());
  if (!last) {
    release_in_reverse(sink, pressed);
    return support::fail("unsupported key: " + parts.back());
  }
  click_key(sink, *last);
  release_in_reverse(sink, pressed);
  return {};
}

void type_text(platform::InputSink& sink, std::string_view text) {
  if (!support::is_valid_utf8(text)) return;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t scalar = support::next_scalar(text, pos);
    std::string utf8;
    support::append_utf8(utf8, scalar);
    const std::u16string units = support::to_utf16(utf8);  // one unit, or a surrogate pair
    for (char16_t unit : units) send(sink, KeyRecord{0, unit, in::key_unicode});
    pause(sink);
    for (char16_t unit : units) send(sink, KeyRecord{0, unit, in::key_unicode | in::key_up});
  }
}

support::Status press_media_key(platform::InputSink& sink, MediaAction action) {
  return send_key_combination(sink, media_key_name(action));
}

}  // namespace nudgelet::control
