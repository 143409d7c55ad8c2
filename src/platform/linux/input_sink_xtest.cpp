#include "platform/linux/input_sink_xtest.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/log.hpp"

#include <X11/XF86keysym.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// Xlib's macros that clash with this program's names.
#undef Status

namespace nudgelet::platform::linux_backend {

namespace in = platform::input;

namespace {

constexpr std::string_view log_target = "nudgelet_companion::input";

// Protocol errors (a keycode or position the server refuses) must not end the program, as
// Xlib's default handler would.
int ignore_protocol_error(Display*, XErrorEvent*) { return 0; }

// A server that goes away marks its connection lost; the next call reconnects.
void mark_connection_lost(Display*, void* user_data) { *static_cast<bool*>(user_data) = true; }

KeySym keysym_of_virtual_key(std::uint16_t vk) {
  if (vk >= in::vk_f1 && vk <= in::vk_f12) return XK_F1 + (vk - in::vk_f1);
  switch (vk) {
    case in::vk_back: return XK_BackSpace;
    case in::vk_tab: return XK_Tab;
    case in::vk_return: return XK_Return;
    case in::vk_shift: return XK_Shift_L;
    case in::vk_control: return XK_Control_L;
    case in::vk_menu: return XK_Alt_L;
    case in::vk_escape: return XK_Escape;
    case in::vk_space: return XK_space;
    case in::vk_prior: return XK_Prior;
    case in::vk_next: return XK_Next;
    case in::vk_end: return XK_End;
    case in::vk_home: return XK_Home;
    case in::vk_left: return XK_Left;
    case in::vk_up: return XK_Up;
    case in::vk_right: return XK_Right;
    case in::vk_down: return XK_Down;
    case in::vk_delete: return XK_Delete;
    case in::vk_lwin: return XK_Super_L;
    case in::vk_volume_mute: return XF86XK_AudioMute;
    case in::vk_volume_down: return XF86XK_AudioLowerVolume;
    case in::vk_volume_up: return XF86XK_AudioRaiseVolume;
    case in::vk_media_next_track: return XF86XK_AudioNext;
    case in::vk_media_prev_track: return XF86XK_AudioPrev;
    case in::vk_media_play_pause: return XF86XK_AudioPlay;
    default: return NoSymbol;
  }
}

// The keysym that types a Unicode scalar value.
KeySym keysym_of_character(char32_t c) {
  switch (c) {
    case U'\n':
    case U'\r': return XK_Return;
    case U'\t': return XK_Tab;
    case U'\b': return XK_BackSpace;
    default: break;
  }
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return static_cast<KeySym>(c);
  return static_cast<KeySym>(0x01000000 + c);
}

bool is_high_surrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

class XTestSink final : public XTestInputSink {
 public:
  ~XTestSink() override {
    std::lock_guard lock(mutex_);
    disconnect();
  }

  support::Status connect() override {
    std::lock_guard lock(mutex_);
    return ensure_display();
  }

  bool send(const InputRecord& record) override {
    std::lock_guard lock(mutex_);
    if (!ensure_display()) return false;
    bool sent = false;
    if (const auto* mouse = std::get_if<MouseRecord>(&record)) {
      sent = send_mouse(*mouse);
    } else {
      sent = send_key(std::get<KeyRecord>(record));
    }
    // Returns once the server has taken the event, as SendInput does.
    XSync(display_, False);
    return sent && !lost_;
  }

  std::optional<CursorPosition> cursor_position() override {
    std::lock_guard lock(mutex_);
    if (!ensure_display()) return std::nullopt;
    Window root = 0, child = 0;
    int root_x = 0, root_y = 0, window_x = 0, window_y = 0;
    unsigned int mask = 0;
    const bool same_screen = XQueryPointer(display_, XDefaultRootWindow(display_), &root, &child, &root_x, &root_y,
                                           &window_x, &window_y, &mask) != 0;
    if (!same_screen || lost_) return std::nullopt;
    return CursorPosition{root_x, root_y};
  }

  bool set_cursor_position(CursorPosition position) override {
    std::lock_guard lock(mutex_);
    if (!ensure_display()) return false;
    // The protocol carries 16-bit coordinates: clip to the screen as the system would.
    const int screen = XDefaultScreen(display_);
    const int x = static_cast<int>(std::clamp<std::int64_t>(position.x, 0, XDisplayWidth(display_, screen) - 1));
    const int y = static_cast<int>(std::clamp<std::int64_t>(position.y, 0, XDisplayHeight(display_, screen) - 1));
    XWarpPointer(display_, 0, XDefaultRootWindow(display_), 0, 0, 0, 0, x, y);
    XSync(display_, False);
    return !lost_;
  }

  std::uint16_t layout_scan_code(char16_t unit) override {
    std::lock_guard lock(mutex_);
    if (!ensure_display() || is_high_surrogate(unit) || is_low_surrogate(unit)) return 0;
    const KeySym keysym = keysym_of_character(unit);
    KeyCode code = XKeysymToKeycode(display_, keysym);
    if (code == 0) code = remap_spare(keysym);
    return code;
  }

  void pause(std::chrono::milliseconds duration) override {
    {
      std::lock_guard lock(mutex_);
      if (display_ != nullptr) XFlush(display_);
    }
    std::this_thread::sleep_for(duration);
  }

 private:
  support::Status ensure_display() {
    if (display_ != nullptr && !lost_) return {};
    if (display_ != nullptr) {
      // A lost connection cannot be closed safely; it is left behind.
      display_ = nullptr;
      spares_.clear();
      remapped_.clear();
    }
    lost_ = false;
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') return report(support::Error::other("cannot open X display: DISPLAY is not set"));
    XSetErrorHandler(ignore_protocol_error);
    Display* display = XOpenDisplay(name);
    if (display == nullptr) return report(support::Error::other("cannot open X display \"" + std::string(name) + "\""));
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (XTestQueryExtension(display, &event_base, &error_base, &major, &minor) == 0) {
      XCloseDisplay(display);
      return report(support::Error::other("cannot open X display \"" + std::string(name) + "\": no XTest extension"));
    }
    XSetIOErrorExitHandler(display, mark_connection_lost, &lost_);
    display_ = display;
    failure_reported_ = false;
    find_spare_keycodes();
    return {};
  }

  support::Status report(support::Error error) {
    if (!failure_reported_) {
      support::log::warn(log_target, "input synthesis unavailable", {{"error", error}});
      failure_reported_ = true;
    }
    return support::fail(std::move(error));
  }

  void disconnect() {
    if (display_ == nullptr || lost_) return;
    for (const auto& [keysym, code] : remapped_) {
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(display_, code, 2, none, 1);
    }
    XSync(display_, False);
    XCloseDisplay(display_);
    display_ = nullptr;
  }

  // Keycodes that carry no keysym at all lend themselves to characters the layout lacks.
  void find_spare_keycodes() {
    int min_code = 0, max_code = 0;
    XDisplayKeycodes(display_, &min_code, &max_code);
    int per_code = 0;
    KeySym* map = XGetKeyboardMapping(display_, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
    if (map == nullptr) return;
    for (int code = max_code; code >= min_code; --code) {
      bool empty = true;
      for (int i = 0; i < per_code; ++i) empty = empty && map[(code - min_code) * per_code + i] == NoSymbol;
      if (empty) spares_.push_back(static_cast<KeyCode>(code));
    }
    XFree(map);
  }

  // Puts the keysym on a spare keycode (reusing one that already holds it, else the least
  // recently used) and returns it; 0 when there is none.
  KeyCode remap_spare(KeySym keysym) {
    if (auto found = remapped_.find(keysym); found != remapped_.end()) return found->second;
    if (spares_.empty()) return 0;
    const KeyCode code = spares_[next_spare_ % spares_.size()];
    ++next_spare_;
    std::erase_if(remapped_, [code](const auto& entry) { return entry.second == code; });
    KeySym syms[2] = {keysym, keysym};
    XChangeKeyboardMapping(display_, code, 2, syms, 1);
    XSync(display_, False);
    remapped_[keysym] = code;
    return code;
  }

  KeyCode keycode_for(KeySym keysym) {
    if (keysym == NoSymbol) return 0;
    const KeyCode code = XKeysymToKeycode(display_, keysym);
    return code != 0 ? code : remap_spare(keysym);
  }

  bool fake_key(KeyCode code, bool press) {
    if (code == 0) return false;
    return XTestFakeKeyEvent(display_, code, press ? True : False, CurrentTime) != 0;
  }

  bool click_button(unsigned int button) {
    return XTestFakeButtonEvent(display_, button, True, CurrentTime) != 0 &&
           XTestFakeButtonEvent(display_, button, False, CurrentTime) != 0;
  }

  bool send_mouse(const MouseRecord& record) {
    switch (record.flags) {
      case in::mouse_left_down: return XTestFakeButtonEvent(display_, 1, True, CurrentTime) != 0;
      case in::mouse_left_up: return XTestFakeButtonEvent(display_, 1, False, CurrentTime) != 0;
      case in::mouse_middle_down: return XTestFakeButtonEvent(display_, 2, True, CurrentTime) != 0;
      case in::mouse_middle_up: return XTestFakeButtonEvent(display_, 2, False, CurrentTime) != 0;
      case in::mouse_right_down: return XTestFakeButtonEvent(display_, 3, True, CurrentTime) != 0;
      case in::mouse_right_up: return XTestFakeButtonEvent(display_, 3, False, CurrentTime) != 0;
      case in::mouse_wheel: {
        if (record.data == 0) return true;
        // A positive delta turns the wheel away from the user: button 4; toward: button 5.
        const unsigned int button = record.data > 0 ? 4 : 5;
        const std::int64_t magnitude = record.data > 0 ? std::int64_t{record.data} : -std::int64_t{record.data};
        // One button click per wheel step, as many as the delta holds (at least one).
        const auto clicks = static_cast<std::int32_t>(std::max<std::int64_t>(magnitude / in::wheel_step, 1));
        bool sent = true;
        for (std::int32_t i = 0; i < clicks; ++i) sent = click_button(button) && sent;
        return sent;
      }
      default: return false;
    }
  }

  bool send_key(const KeyRecord& record) {
    const bool press = (record.flags & in::key_up) == 0;
    if ((record.flags & in::key_unicode) != 0) return send_unicode(record.scan, press);
    if ((record.flags & in::key_scancode) != 0) return fake_key(static_cast<KeyCode>(record.scan), press);
    return fake_key(keycode_for(keysym_of_virtual_key(record.virtual_key)), press);
  }

  // A character typed exactly, whatever the layout's shift levels: its keysym on a keycode of its
  // own. A surrogate pair arrives as two records and is one character.
  bool send_unicode(std::uint16_t unit_value, bool press) {
    const auto unit = static_cast<char16_t>(unit_value);
    std::optional<char16_t>& pending = press ? pending_high_down_ : pending_high_up_;
    char32_t character = unit;
    if (is_high_surrogate(unit)) {
      pending = unit;
      return true;
    }
    if (is_low_surrogate(unit)) {
      if (!pending) return false;
      character = 0x10000 + ((static_cast<char32_t>(*pending) - 0xD800) << 10) + (unit - 0xDC00);
    }
    pending.reset();
    const KeySym keysym = keysym_of_character(character);
    if (press) {
      const KeyCode code = remap_spare(keysym);
      held_characters_[character] = code;
      return fake_key(code, true);
    }
    KeyCode code = 0;
    if (auto held = held_characters_.find(character); held != held_characters_.end()) {
      code = held->second;
      held_characters_.erase(held);
    } else {
      code = remap_spare(keysym);
    }
    return fake_key(code, false);
  }

  std::mutex mutex_;
  Display* display_ = nullptr;
  bool lost_ = false;
  bool failure_reported_ = false;
  std::vector<KeyCode> spares_;
  std::size_t next_spare_ = 0;
  std::map<KeySym, KeyCode> remapped_;
  std::map<char32_t, KeyCode> held_characters_;
  std::optional<char16_t> pending_high_down_;
  std::optional<char16_t> pending_high_up_;
};

}  // namespace

std::unique_ptr<XTestInputSink> make_input_sink() { return std::make_unique<XTestSink>(); }

}  // namespace nudgelet::platform::linux_backend
