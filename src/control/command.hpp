#pragma once
// The bodies of POST /v1/command (`CommandRequest`, tagged by "type") and POST /v1/wake
// (`WakeRequest`), their small enumerations, and the strict readers that turn a request body
// into them. A body that is not JSON is a syntax error (400); JSON of the wrong shape is a shape
// error (422); see support::json::ReadError.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "support/json.hpp"

namespace nudgelet::control {

// --- Enumerations: JSON names in index order -------------------------------------------------

enum class PointerButton { Left, Right, Middle };
enum class ButtonDirection { Down, Up };
enum class ScrollDirection { Up, Down };
enum class MediaAction { PlayPause, Next, Previous, Mute, VolumeUp, VolumeDown };
enum class SystemAction { Sleep, Restart, Shutdown, Lock, Logoff };
enum class SecurityScreenFallback { None, Lock };

inline constexpr std::array<std::string_view, 3> pointer_button_names{"left", "right", "middle"};
inline constexpr std::array<std::string_view, 2> button_direction_names{"down", "up"};
inline constexpr std::array<std::string_view, 2> scroll_direction_names{"up", "down"};
inline constexpr std::array<std::string_view, 6> media_action_names{"play_pause", "next",     "previous",
                                                                    "mute",       "volume_up", "volume_down"};
inline constexpr std::array<std::string_view, 5> system_action_names{"sleep", "restart", "shutdown", "lock", "logoff"};
inline constexpr std::array<std::string_view, 2> security_screen_fallback_names{"none", "lock"};

// JSON names.
std::string_view name_of(PointerButton value);
std::string_view name_of(ButtonDirection value);
std::string_view name_of(ScrollDirection value);
std::string_view name_of(MediaAction value);
std::string_view name_of(SystemAction value);
std::string_view name_of(SecurityScreenFallback value);
// How log events write a fallback: "None" or "Lock".
std::string_view log_name_of(SecurityScreenFallback value);

// --- Requests ----------------------------------------------------------------------------------
// Optional fields hold nothing when left out or given as null; the dispatcher supplies what
// stands for them.

struct CommandRequest {
  struct Wake {
    std::string mac;
    std::optional<std::string> broadcast;
    std::optional<std::uint16_t> port;
    bool operator==(const Wake&) const = default;
  };
  struct MouseMove {
    std::int32_t delta_x = 0;
    std::int32_t delta_y = 0;
    bool operator==(const MouseMove&) const = default;
  };
  struct MouseClick {
    std::optional<PointerButton> button;
    std::optional<bool> double_click;  // JSON key "double"
    bool operator==(const MouseClick&) const = default;
  };
  struct MouseButton {
    std::optional<PointerButton> button;
    ButtonDirection action = ButtonDirection::Down;
    bool operator==(const MouseButton&) const = default;
  };
  struct MouseScroll {
    ScrollDirection direction = ScrollDirection::Up;
    std::optional<std::int32_t> amount;
    bool operator==(const MouseScroll&) const = default;
  };
  struct KeyPress {
    std::string key;
    bool operator==(const KeyPress&) const = default;
  };
  struct TextInput {
    std::string text;
    bool operator==(const TextInput&) const = default;
  };
  struct Media {
    MediaAction action = MediaAction::PlayPause;
    bool operator==(const Media&) const = default;
  };
  struct System {
    SystemAction action = SystemAction::Sleep;
    bool operator==(const System&) const = default;
  };
  struct SecurityScreen {
    SecurityScreenFallback fallback = SecurityScreenFallback::None;
    bool operator==(const SecurityScreen&) const = default;
  };

  // The alternatives in the order of `command_kind_names`.
  using Kind = std::variant<Wake, MouseMove, MouseClick, MouseButton, MouseScroll, KeyPress, TextInput, Media, System,
                            SecurityScreen>;
  Kind kind;

  bool operator==(const CommandRequest&) const = default;
};

// Whether carrying the command out may keep its thread waiting: all but the four pointer
// commands (mouse_move, mouse_click, mouse_button, mouse_scroll), each a single input event.
bool may_block(const CommandRequest& command);

// The "type" names, in the order of CommandRequest::Kind.
inline constexpr std::array<std::string_view, 10> command_kind_names{
    "wake",      "mouse_move", "mouse_click", "mouse_button", "mouse_scroll",
    "key_press", "text_input", "media",       "system",       "security_screen"};

struct WakeRequest {
  std::string mac;
  std::optional<std::string> broadcast;
  std::optional<std::uint16_t> port;
  bool operator==(const WakeRequest&) const = default;
};

// --- Readers -----------------------------------------------------------------------------------
// Read one body; whatever follows its first complete JSON value is ignored.
support::json::Read<CommandRequest> read_command_request(std::string_view body);
support::json::Read<WakeRequest> read_wake_request(std::string_view body);

}  // namespace nudgelet::control
