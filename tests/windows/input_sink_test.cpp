// Synthesised input on real SendInput under the test's own X server: the records reach a focused
// window of the test as the messages Windows makes of them.
#include <windows.h>
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "platform/win32/backends.hpp"

namespace nudgelet::platform::win32 {
namespace {

struct Seen {
  std::vector<wchar_t> chars;
  std::vector<WPARAM> key_downs;
  std::vector<short> wheel_deltas;
  int left_downs = 0;
  int left_ups = 0;
};
Seen* seen = nullptr;

LRESULT CALLBACK record_input(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (seen != nullptr) {
    switch (message) {
      case WM_CHAR: seen->chars.push_back(static_cast<wchar_t>(wparam)); break;
      case WM_KEYDOWN: seen->key_downs.push_back(wparam); break;
      case WM_MOUSEWHEEL: seen->wheel_deltas.push_back(GET_WHEEL_DELTA_WPARAM(wparam)); break;
      case WM_LBUTTONDOWN: ++seen->left_downs; break;
      case WM_LBUTTONUP: ++seen->left_ups; break;
      default: break;
    }
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

class WindowsInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = record_input;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"NudgeletInputTarget";
    RegisterClassExW(&window_class);
    window_ = CreateWindowExW(0, L"NudgeletInputTarget", L"input target", WS_POPUP | WS_VISIBLE, 100, 100, 300, 200,
                              nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(window_, nullptr);
    SetForegroundWindow(window_);
    SetFocus(window_);
    pump_until([] { return false; }, std::chrono::milliseconds(200));
    seen = &seen_;
  }
  void TearDown() override {
    seen = nullptr;
    DestroyWindow(window_);
  }

  template <class Done>
  void pump_until(Done done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      MSG message{};
      while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
      }
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    }
  }

  HWND window_ = nullptr;
  Seen seen_;
  std::unique_ptr<InputSink> input_ = make_input_sink();
};

TEST_F(WindowsInputTest, EveryRecordKindIsAcceptedAndArrives) {
  ASSERT_TRUE(input_->set_cursor_position({150, 150}));  // over the target window
  const std::vector<InputRecord> records{
      KeyRecord{0, 0x00E9, input::key_unicode},                  // é down
      KeyRecord{0, 0x00E9, input::key_unicode | input::key_up},  // é up
      KeyRecord{input::vk_f1, 0, 0},
      KeyRecord{input::vk_f1, 0, input::key_up},
      KeyRecord{0, input_->layout_scan_code(u'a'), input::key_scancode},
      KeyRecord{0, input_->layout_scan_code(u'a'), input::key_scancode | input::key_up},
      MouseRecord{input::mouse_wheel, -3 * input::wheel_step},
      MouseRecord{input::mouse_left_down, 0},
      MouseRecord{input::mouse_left_up, 0},
      MouseRecord{input::mouse_right_down, 0},
      MouseRecord{input::mouse_right_up, 0},
      MouseRecord{input::mouse_middle_down, 0},
      MouseRecord{input::mouse_middle_up, 0},
  };
  for (const InputRecord& record : records) EXPECT_TRUE(input_->send(record)) << record.index();

  pump_until([&] { return seen_.key_downs.size() >= 3 && !seen_.wheel_deltas.empty() && seen_.left_ups > 0; });
  // The Unicode record arrives as VK_PACKET and its character; the named key by its virtual key;
  // the scan-code record as a key of its own (Wine hands it on without mapping it to a virtual
  // key, so no character comes of it there).
  ASSERT_EQ(seen_.key_downs.size(), 3u);
  EXPECT_EQ(seen_.key_downs[0], WPARAM{VK_PACKET});
  EXPECT_EQ(seen_.key_downs[1], WPARAM{VK_F1});
  ASSERT_FALSE(seen_.chars.empty());
  EXPECT_EQ(seen_.chars[0], L'é');
  EXPECT_EQ(seen_.wheel_deltas, (std::vector<short>{-360}));
  EXPECT_EQ(seen_.left_downs, 1);
  EXPECT_EQ(seen_.left_ups, 1);
}

TEST_F(WindowsInputTest, CursorIsPlacedAndReadBack) {
  ASSERT_TRUE(input_->set_cursor_position({110, 95}));
  EXPECT_EQ(input_->cursor_position(), (std::optional<CursorPosition>{{110, 95}}));
  ASSERT_TRUE(input_->set_cursor_position({-50, 100000}));  // clipped to the screen
  auto clipped = input_->cursor_position();
  ASSERT_TRUE(clipped);
  EXPECT_EQ(clipped->x, 0);
  EXPECT_EQ(clipped->y, GetSystemMetrics(SM_CYSCREEN) - 1);
}

TEST_F(WindowsInputTest, LayoutKeysOfTheUsLayout) {
  // The test's X server has the US layout: the keys' set-1 scan codes.
  EXPECT_EQ(input_->layout_scan_code(u'a'), 0x1E);
  EXPECT_EQ(input_->layout_scan_code(u'1'), 0x02);
  EXPECT_EQ(input_->layout_scan_code(u' '), 0x39);
  EXPECT_EQ(input_->layout_scan_code(u'\u4E2D'), 0);  // no key types it
}

}  // namespace
}  // namespace nudgelet::platform::win32
