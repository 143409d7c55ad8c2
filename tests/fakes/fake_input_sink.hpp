#pragma once
// A recording input sink: every record and pause in order, a scripted cursor, and a fixed
// layout (scan code = 0x100 + the UTF-16 unit, or a table entry).

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "platform/input_sink.hpp"

namespace nudgelet::fakes {

// A pause in the recorded sequence.
struct Pause {
  std::chrono::milliseconds duration{0};
  bool operator==(const Pause&) const = default;
};
using InputEvent = std::variant<platform::MouseRecord, platform::KeyRecord, Pause>;

class FakeInputSink final : public platform::InputSink {
 public:
  bool send(const platform::InputRecord& record) override;
  std::optional<platform::CursorPosition> cursor_position() override;
  bool set_cursor_position(platform::CursorPosition position) override;
  std::uint16_t layout_scan_code(char16_t unit) override;
  void pause(std::chrono::milliseconds duration) override;

  std::vector<InputEvent> events() const;
  void clear();

  // Script: the cursor (nothing = GetCursorPos fails), whether placing it succeeds, whether
  // records are accepted, and layout scan codes.
  void set_cursor(std::optional<platform::CursorPosition> position);
  void set_placing_fails(bool fails);
  void set_rejects_records(bool rejects);
  void set_scan_code(char16_t unit, std::uint16_t scan);
  std::optional<platform::CursorPosition> cursor() const;

 private:
  mutable std::mutex mutex_;
  std::vector<InputEvent> events_;
  std::optional<platform::CursorPosition> cursor_ = platform::CursorPosition{0, 0};
  bool placing_fails_ = false;
  bool rejects_ = false;
  std::map<char16_t, std::uint16_t> scan_codes_;
};

}  // namespace nudgelet::fakes
