#pragma once
// The input synthesiser under the input commands: one INPUT-like record at a time, the cursor,
// and the key that types a character on the current keyboard layout. The records use the values
// of the Windows constants as their vocabulary; each backend translates them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <variant>

namespace nudgelet::platform {

namespace input {
// Mouse record flags.
inline constexpr std::uint32_t mouse_left_down = 0x0002;    // MOUSEEVENTF_LEFTDOWN
inline constexpr std::uint32_t mouse_left_up = 0x0004;      // MOUSEEVENTF_LEFTUP
inline constexpr std::uint32_t mouse_right_down = 0x0008;   // MOUSEEVENTF_RIGHTDOWN
inline constexpr std::uint32_t mouse_right_up = 0x0010;     // MOUSEEVENTF_RIGHTUP
inline constexpr std::uint32_t mouse_middle_down = 0x0020;  // MOUSEEVENTF_MIDDLEDOWN
inline constexpr std::uint32_t mouse_middle_up = 0x0040;    // MOUSEEVENTF_MIDDLEUP
inline constexpr std::uint32_t mouse_wheel = 0x0800;        // MOUSEEVENTF_WHEEL: signed delta in data
inline constexpr std::int32_t wheel_step = 120;             // WHEEL_DELTA

// Keyboard record flags.
inline constexpr std::uint32_t key_up = 0x0002;        // KEYEVENTF_KEYUP
inline constexpr std::uint32_t key_unicode = 0x0004;   // KEYEVENTF_UNICODE: scan holds a UTF-16 unit
inline constexpr std::uint32_t key_scancode = 0x0008;  // KEYEVENTF_SCANCODE: scan identifies the key

// Virtual keys of the named keys.
inline constexpr std::uint16_t vk_back = 0x08;
inline constexpr std::uint16_t vk_tab = 0x09;
inline constexpr std::uint16_t vk_return = 0x0D;
inline constexpr std::uint16_t vk_shift = 0x10;
inline constexpr std::uint16_t vk_control = 0x11;
inline constexpr std::uint16_t vk_menu = 0x12;
inline constexpr std::uint16_t vk_escape = 0x1B;
inline constexpr std::uint16_t vk_space = 0x20;
inline constexpr std::uint16_t vk_prior = 0x21;
inline constexpr std::uint16_t vk_next = 0x22;
inline constexpr std::uint16_t vk_end = 0x23;
inline constexpr std::uint16_t vk_home = 0x24;
inline constexpr std::uint16_t vk_left = 0x25;
inline constexpr std::uint16_t vk_up = 0x26;
inline constexpr std::uint16_t vk_right = 0x27;
inline constexpr std::uint16_t vk_down = 0x28;
inline constexpr std::uint16_t vk_delete = 0x2E;
inline constexpr std::uint16_t vk_lwin = 0x5B;
inline constexpr std::uint16_t vk_f1 = 0x70;  // F1..F12 are 0x70..0x7B
inline constexpr std::uint16_t vk_f12 = 0x7B;
inline constexpr std::uint16_t vk_volume_mute = 0xAD;
inline constexpr std::uint16_t vk_volume_down = 0xAE;
inline constexpr std::uint16_t vk_volume_up = 0xAF;
inline constexpr std::uint16_t vk_media_next_track = 0xB0;
inline constexpr std::uint16_t vk_media_prev_track = 0xB1;
inline constexpr std::uint16_t vk_media_play_pause = 0xB3;
}  // namespace input

// A mouse INPUT record with dx = dy = 0, time 0 and no extra information.
struct MouseRecord {
  std::uint32_t flags = 0;
  std::int32_t data = 0;  // mouseData: the wheel delta
  bool operator==(const MouseRecord&) const = default;
};

// A keyboard INPUT record.
struct KeyRecord {
  std::uint16_t virtual_key = 0;  // wVk
  std::uint16_t scan = 0;         // wScan
  std::uint32_t flags = 0;        // dwFlags
  bool operator==(const KeyRecord&) const = default;
};

using InputRecord = std::variant<MouseRecord, KeyRecord>;

struct CursorPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const CursorPosition&) const = default;
};

class InputSink {
 public:
  virtual ~InputSink() = default;

  // Hands one record to the system; true when it was accepted.
  virtual bool send(const InputRecord& record) = 0;
  // The cursor in screen coordinates, or nothing when it cannot be read.
  virtual std::optional<CursorPosition> cursor_position() = 0;
  // Places the cursor directly (no motion input); the system clips it to the screen.
  virtual bool set_cursor_position(CursorPosition position) = 0;
  // The scan code of the key that types this UTF-16 unit on the current layout (0 when none).
  virtual std::uint16_t layout_scan_code(char16_t unit) = 0;
  // The pacing pause between a key's down and up events.
  virtual void pause(std::chrono::milliseconds duration) = 0;
};

}  // namespace nudgelet::platform
