// Synthesised input through SendInput, one INPUT record per call, and the cursor through
// Get/SetCursorPos. The records already carry the Windows flag values.
#include <windows.h>

#include <thread>

#include "platform/win32/backends.hpp"

namespace nudgelet::platform::win32 {

namespace {

INPUT to_native(const MouseRecord& record) {
  INPUT input{};
  input.type = INPUT_MOUSE;
  input.mi.dx = 0;
  input.mi.dy = 0;
  input.mi.mouseData = static_cast<DWORD>(record.data);  // the wheel delta travels as its bit pattern
  input.mi.dwFlags = record.flags;
  input.mi.time = 0;
  input.mi.dwExtraInfo = 0;
  return input;
}

INPUT to_native(const KeyRecord& record) {
  INPUT input{};
  input.type = INPUT_KEYBOARD;
  input.ki.wVk = record.virtual_key;
  input.ki.wScan = record.scan;
  input.ki.dwFlags = record.flags;
  input.ki.time = 0;
  input.ki.dwExtraInfo = 0;
  return input;
}

class WindowsInputSink final : public InputSink {
 public:
  bool send(const InputRecord& record) override {
    INPUT input = std::visit([](const auto& r) { return to_native(r); }, record);
    return SendInput(1, &input, sizeof input) == 1;
  }

  std::optional<CursorPosition> cursor_position() override {
    POINT point{};
    if (!GetCursorPos(&point)) return std::nullopt;
    return CursorPosition{point.x, point.y};
  }

  bool set_cursor_position(CursorPosition position) override { return SetCursorPos(position.x, position.y) != 0; }

  std::uint16_t layout_scan_code(char16_t unit) override {
    // The whole result, shift-state byte included, goes to MapVirtualKeyW.
    const auto key = static_cast<std::uint16_t>(VkKeyScanW(static_cast<WCHAR>(unit)));
    return static_cast<std::uint16_t>(MapVirtualKeyW(key, MAPVK_VK_TO_VSC));
  }

  void pause(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

std::unique_ptr<InputSink> make_input_sink() { return std::make_unique<WindowsInputSink>(); }

}  // namespace nudgelet::platform::win32
