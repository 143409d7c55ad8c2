// The desktop shell on the real message loop under the test's own X server: the loop's
// callbacks, posted user events and wake-ups, the tray icon and a menu click driven through its
// popup menu, the popup window, its framebuffer, monitors and the mouse buttons.
#include <windows.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "platform/win32/backends.hpp"
#include "platform/win32/dpi.hpp"
#include "platform/win32/popup_window.hpp"
#include "platform/win32/tray_icon.hpp"
#include "platform/win32/tray_menu.hpp"

namespace nudgelet::platform::win32 {
namespace {

using Clock = std::chrono::steady_clock;

// from_rgba gets 16 * 16 * 4 = 1024 bytes, all 0xFF, the size that 16 by 16 RGBA calls for.
IconImage test_icon() {
  std::vector<std::uint8_t> rgba(16 * 16 * 4, 0xFF);
  return *IconImage::from_rgba(std::move(rgba), 16, 16);
}

// Runs one loop with `step`; the loop gives up (and the test fails) after 20 seconds.
class LoopRun {
 public:
  explicit LoopRun(DesktopShell& shell) : shell_(shell) {}

  // Creates the loop, runs it with step wrapped, and fails the test if creation or the run fails
  // or the deadline is hit.
  void run(std::function<void(ActiveLoop&, const LoopEvent&)> step) {
    auto loop = shell_.create_event_loop();
    ASSERT_TRUE(loop) << loop.error().display();
    // The raw pointer lets steps reach the running loop through loop(), for instance to get its
    // proxy.
    loop_ = loop->get();
    const auto give_up = Clock::now() + std::chrono::seconds(20);
    auto status = (*loop)->run([&](ActiveLoop& active, const LoopEvent& event) {
      // The variant index of every event is kept, so tests can check which kind came first and
      // last.
      events.push_back(event.index());
      step(active, event);
      // The deadline is checked only when the loop is about to wait, so a step must let the loop
      // go idle for the timeout to work.
      if (std::holds_alternative<AboutToWait>(event)) {
        if (Clock::now() > give_up) {
          timed_out = true;
          active.exit();
        }
      }
    });
    ASSERT_TRUE(status) << status.error().display();
    EXPECT_FALSE(timed_out);
  }

  EventLoop* loop() const { return loop_; }
  std::vector<std::size_t> events;
  bool timed_out = false;

 private:
  DesktopShell& shell_;
  EventLoop* loop_ = nullptr;
};

TEST(WindowsEventLoop, CallbacksPostedEventsAndWakeUps) {
  auto shell = make_desktop_shell();
  std::shared_ptr<EventLoopProxy> proxy;
  std::thread poster;
  int wake_ups = 0;
  std::vector<std::string> clicks;
  LoopRun run(*shell);
  run.run([&](ActiveLoop& loop, const LoopEvent& event) {
    if (std::holds_alternative<LoopStarted>(event)) {
      EXPECT_FALSE(shell->create_event_loop());  // one loop at a time
      proxy = run.loop()->proxy();
      // The sends come from a separate thread, which is joined only after run returns; the proxy
      // is captured by value so the thread keeps it alive.
      poster = std::thread([proxy] {
        for (const char* id : {"a", "b", "c"}) EXPECT_TRUE(proxy->send(MenuClick{id}));
      });
    } else if (const auto* click = std::get_if<MenuClick>(&event)) {
      clicks.push_back(click->id);
    } else if (std::holds_alternative<AboutToWait>(event)) {
      // Timed wake-ups keep the rounds coming while nothing else happens.
      loop.wait_until(Clock::now() + std::chrono::milliseconds(10));
      // The short-circuit means wake-ups are counted only once all three clicks have arrived, so
      // the loop exits on the third idle round after the last click.
      if (clicks.size() == 3 && ++wake_ups == 3) loop.exit();
    }
  });
  poster.join();
  EXPECT_EQ(clicks, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(run.events.front(), 0u);                        // LoopStarted
  EXPECT_EQ(run.events.back(), 4u);                         // LoopExiting, the last
  EXPECT_FALSE(proxy->send(MenuClick{"late"}));             // the loop has ended
  EXPECT_TRUE(shell->create_event_loop());                  // and a new one may be made
}

TEST(WindowsEventLoop, MonitorsPointerButtonsAndCursor) {
  auto shell = make_desktop_shell();
  auto input = make_input_sink();
  LoopRun run(*shell);
  run.run([&](ActiveLoop& loop, const LoopEvent& event) {
    if (!std::holds_alternative<LoopStarted>(event)) return;
    const std::vector<Monitor> monitors = loop.monitors();
    ASSERT_FALSE(monitors.empty());
    // The first monitor is expected at the origin with the size GetSystemMetrics gives for the
    // screen.
    EXPECT_EQ(monitors.front().position, (std::optional<PhysicalPosition>{{0, 0}}));
    EXPECT_EQ(monitors.front().size,
              (std::optional<PhysicalSize>{{static_cast<std::uint32_t>(GetSystemMetrics(SM_CXSCREEN)),
                                            static_cast<std::uint32_t>(GetSystemMetrics(SM_CYSCREEN))}}));

    ASSERT_TRUE(input->set_cursor_position({321, 123}));
    EXPECT_EQ(loop.cursor_position(), (std::optional<PhysicalPosition>{{321, 123}}));
    // No button is pressed at the start; injected presses of left and middle then show as the
    // first and third flags, and the releases clear them.
    EXPECT_EQ(loop.pointer_buttons(), (PointerButtons{}));
    input->send(MouseRecord{input::mouse_left_down, 0});
    input->send(MouseRecord{input::mouse_middle_down, 0});
    EXPECT_EQ(loop.pointer_buttons(), (PointerButtons{true, false, true}));
    input->send(MouseRecord{input::mouse_left_up, 0});
    input->send(MouseRecord{input::mouse_middle_up, 0});
    EXPECT_EQ(loop.pointer_buttons(), (PointerButtons{}));
    loop.exit();
  });
}

// Opens the popup menu of the tray icon and picks its first item with the keyboard.
void pick_first_menu_item(std::atomic<bool>& picked) {
  // Polls every 20 ms for 15 seconds; #32768 is the window class of popup menus.
  const auto give_up = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < give_up) {
    HWND menu = FindWindowW(L"#32768", nullptr);
    if (menu != nullptr && IsWindowVisible(menu)) {
      // Down highlights the first item and Return chooses it.
      PostMessageW(menu, WM_KEYDOWN, VK_DOWN, 0);
      PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 0);
      picked = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST(WindowsTray, IconMenuAndAClickThroughThePopupMenu) {
  auto shell = make_desktop_shell();
  std::shared_ptr<EventLoopProxy> proxy;
  std::shared_ptr<CheckMenuItem> check;
  std::unique_ptr<TrayIcon> icon;
  std::thread picker;
  std::atomic<bool> picked{false};
  std::optional<MenuClick> clicked;
  LoopRun run(*shell);
  run.run([&](ActiveLoop& loop, const LoopEvent& event) {
    if (std::holds_alternative<LoopStarted>(event)) {
      proxy = run.loop()->proxy();
      // Menu clicks go through the proxy, so they arrive as MenuClick events of this loop.
      shell->set_menu_click_handler([proxy](MenuClick click) { proxy->send(std::move(click)); });

      auto menu = *loop.create_menu();
      // The native states checked below show that these arguments leave the check item enabled and
      // unchecked, while create_item's false makes the status item greyed.
      check = *loop.create_check_item("Launch on Windows Startup", true, false);
      auto status = *loop.create_item("Paired & ready", false);
      auto devices = *loop.create_submenu("Connected Devices", true);
      auto revoke = *loop.create_item("Revoke PHONE", true);
      ASSERT_TRUE(menu->append(check));
      ASSERT_TRUE(menu->append(status));
      ASSERT_TRUE(menu->append(*loop.create_separator()));
      ASSERT_TRUE(menu->append(devices));
      ASSERT_TRUE(devices->append(revoke));
      // A text changed after appending must reach the native menu built next.
      ASSERT_TRUE(status->set_text("Paired & ready now"));

      // The native menu that opens: texts (a literal '&' doubled), states, the submenu.
      auto native = build_native_menu(*menu);
      ASSERT_TRUE(native) << native.error().display();
      HMENU handle = native->handle();
      ASSERT_EQ(GetMenuItemCount(handle), 4);
      wchar_t text[64]{};
      GetMenuStringW(handle, 1, text, 64, MF_BYPOSITION);
      // Win32 menus read "&" as a mnemonic marker, so a literal one is written as "&&".
      EXPECT_EQ(std::wstring(text), L"Paired && ready now");
      EXPECT_TRUE(GetMenuState(handle, 1, MF_BYPOSITION) & MF_GRAYED);
      EXPECT_FALSE(GetMenuState(handle, 0, MF_BYPOSITION) & MF_CHECKED);
      EXPECT_TRUE(GetMenuState(handle, 2, MF_BYPOSITION) & MF_SEPARATOR);
      HMENU submenu = GetSubMenu(handle, 3);
      ASSERT_NE(submenu, nullptr);
      EXPECT_EQ(GetMenuItemCount(submenu), 1);
      // entry_for maps a native command ID back to the entry it was built from.
      EXPECT_EQ(native->entry_for(GetMenuItemID(submenu, 0))->id(), revoke->id());
      ASSERT_TRUE(devices->remove(*revoke));
      // Removing an entry no longer present fails instead of succeeding silently.
      EXPECT_FALSE(devices->remove(*revoke));
      EXPECT_TRUE(devices->entries().empty());

      auto created = loop.create_tray_icon(TrayIconSpec{"Nudgelet Companion (test)", menu, test_icon()});
      ASSERT_TRUE(created) << created.error().display();
      icon = std::move(*created);
      ASSERT_TRUE(icon->window_handle());
      EXPECT_TRUE(icon->set_tooltip(std::string(300, 'x')));  // cut to what the notification area keeps
      if (auto rect = icon->rect()) {  // unknown where the shell cannot tell
        EXPECT_GT(rect->width, 0u);
      }

      // A right click on the icon opens the menu; the first item is chosen from the keyboard.
      picker = std::thread(pick_first_menu_item, std::ref(picked));
      PostMessageW(reinterpret_cast<HWND>(*icon->window_handle()), tray_callback_message, 1, WM_RBUTTONUP);
    } else if (const auto* click = std::get_if<MenuClick>(&event)) {
      clicked = *click;
      loop.exit();
    } else if (std::holds_alternative<AboutToWait>(event)) {
      // The 100 ms wake-ups keep rounds coming, and with them the deadline check, while the menu
      // is awaited.
      loop.wait_until(Clock::now() + std::chrono::milliseconds(100));
    }
  });
  picker.join();
  EXPECT_TRUE(picked);
  ASSERT_TRUE(clicked);
  EXPECT_EQ(clicked->id, check->id());
  // The check item started unchecked, so one pick leaves it checked.
  EXPECT_TRUE(check->checked());  // the check item toggled itself before the click arrived
  // The handler captured the proxy, so it is cleared explicitly before the icon is destroyed.
  shell->set_menu_click_handler(nullptr);
  icon.reset();
}

TEST(WindowsPopup, CreatedHiddenThenPlacedShownAndPresented) {
  auto shell = make_desktop_shell();
  std::unique_ptr<TrayIcon> icon;
  std::shared_ptr<PopupWindow> popup;
  std::unique_ptr<Framebuffer> framebuffer;
  HWND window = nullptr;
  bool presented = false;
  bool escape_seen = false;
  bool close_seen = false;
  LoopRun run(*shell);
  run.run([&](ActiveLoop& loop, const LoopEvent& event) {
    if (std::holds_alternative<LoopStarted>(event)) {
      auto menu = *loop.create_menu();
      icon = std::move(*loop.create_tray_icon(TrayIconSpec{"Nudgelet Companion", menu, test_icon()}));
      PopupWindowAttributes attributes;
      attributes.title = "Nudgelet Pairing";
      attributes.logical_width = 280;
      attributes.logical_height = 336;
      // The tray icon's window becomes the popup's owner, as the GW_OWNER check below confirms.
      attributes.owner = icon->window_handle();
      auto created = loop.create_popup_window(attributes);
      ASSERT_TRUE(created) << created.error().display();
      popup = *created;
      window = native_window(*popup);
      ASSERT_NE(window, nullptr);

      EXPECT_FALSE(IsWindowVisible(window));
      const auto ex_style = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_EXSTYLE));
      EXPECT_TRUE(ex_style & WS_EX_TOPMOST);
      EXPECT_TRUE(ex_style & WS_EX_TOOLWINDOW);
      const auto style = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE));
      EXPECT_TRUE(style & WS_POPUP);
      EXPECT_FALSE(style & (WS_CAPTION | WS_THICKFRAME));
      EXPECT_TRUE(GetClassLongPtrW(window, GCL_STYLE) & CS_DROPSHADOW);
      EXPECT_EQ(GetWindow(window, GW_OWNER), reinterpret_cast<HWND>(*icon->window_handle()));
      // The client size is the logical size times the window's DPI scale, rounded to nearest: at
      // scale 1.25, 280 by 336 becomes 350 by 420.
      const double scale = window_scale(window);
      EXPECT_EQ(popup->client_size(), (PhysicalSize{static_cast<std::uint32_t>(280 * scale + 0.5),
                                                    static_cast<std::uint32_t>(336 * scale + 0.5)}));
      EXPECT_EQ(popup->outer_size(), popup->client_size());  // no frame

      auto made = loop.create_framebuffer(popup);
      ASSERT_TRUE(made) << made.error().display();
      framebuffer = std::move(*made);
      // A framebuffer has no size until resize is first called.
      EXPECT_FALSE(framebuffer->size());

      popup->move_to({100, 50});
      EXPECT_EQ(*popup->outer_position(), (PhysicalPosition{100, 50}));
      EXPECT_FALSE(IsWindowVisible(window));  // placing does not show it
      popup->show();
      EXPECT_TRUE(IsWindowVisible(window));
      popup->focus();
      popup->request_redraw();
    } else if (const auto* window_event = std::get_if<WindowEventFor>(&event)) {
      // Events of other windows, such as the tray icon's, and any that come after the popup is
      // released are ignored.
      if (popup == nullptr || window_event->window != popup->id()) return;
      switch (window_event->event.kind) {
        case WindowEvent::Kind::RedrawRequested: {
          // Only the first redraw is drawn and checked, so later redraws do not repeat the posts
          // below.
          if (presented) return;
          const PhysicalSize size = popup->client_size();
          ASSERT_TRUE(framebuffer->resize(size));
          // Pixels are 0x00RRGGBB in row order: index width * 10 + 20 is column 20 of row 10, as
          // the GetPixel checks read back.
          std::vector<std::uint32_t> frame(std::size_t{size.width} * size.height, 0x0B1217);
          frame[0] = 0x0891B2;
          frame[std::size_t{size.width} * 10 + 20] = 0xFF8000;
          EXPECT_FALSE(framebuffer->present(std::span(frame).first(frame.size() - 1)));  // wrong size
          ASSERT_TRUE(framebuffer->present(frame));
          HDC dc = GetDC(window);
          EXPECT_EQ(GetPixel(dc, 0, 0), RGB(0x08, 0x91, 0xB2));
          EXPECT_EQ(GetPixel(dc, 20, 10), RGB(0xFF, 0x80, 0x00));
          EXPECT_EQ(GetPixel(dc, 5, 5), RGB(0x0B, 0x12, 0x17));
          ReleaseDC(window, dc);
          presented = true;
          // The key and the close are posted, not sent, so they are handled after this callback
          // returns, key first.
          PostMessageW(window, WM_KEYDOWN, VK_ESCAPE, 0x00010001);
          PostMessageW(window, WM_CLOSE, 0, 0);
          break;
        }
        case WindowEvent::Kind::KeyPressed:
          if (window_event->event.escape) escape_seen = true;
          break;
        case WindowEvent::Kind::CloseRequested:
          close_seen = true;
          EXPECT_TRUE(IsWindow(window));  // a close request leaves the closing to the program
          // The framebuffer goes before the popup it draws into; dropping the test's popup
          // reference then destroys the window, as the IsWindow check shows.
          framebuffer.reset();
          popup.reset();
          EXPECT_FALSE(IsWindow(window));
          loop.exit();
          break;
        default: break;
      }
    }
  });
  EXPECT_TRUE(presented);
  EXPECT_TRUE(escape_seen);
  EXPECT_TRUE(close_seen);
}

}  // namespace
}  // namespace nudgelet::platform::win32
