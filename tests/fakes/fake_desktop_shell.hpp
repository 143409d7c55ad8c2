#pragma once
// A scripted desktop shell for tests. The loop does not block: the test drives it step by step,
// either from inside EventLoop::run (a script given with FakeDesktopShell::script) or directly
// through active() and deliver(). It records the tray icon, the menu tree, popup windows and
// presented frames, and every operation can be made to fail through `fail_when`.
//
// Like a real loop, each step delivers its event, then pending redraws, then AboutToWait.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop_shell.hpp"
#include "support/clock.hpp"

namespace nudgelet::fakes {

class FakeDesktopShell;
struct FakeShellState;

class FakeTrayIcon final : public platform::TrayIcon {
 public:
  explicit FakeTrayIcon(std::shared_ptr<FakeShellState> state, platform::TrayIconSpec attributes);
  ~FakeTrayIcon() override;
  support::Status set_tooltip(std::string_view text) override;
  std::optional<platform::ScreenRect> rect() const override;
  std::optional<platform::NativeWindowHandle> window_handle() const override;
  bool has_notification_area() const override;

  // Every tooltip given, the creation's first.
  std::vector<std::string> tooltips;
  std::shared_ptr<platform::Menu> menu;
  platform::IconImage icon;

 private:
  std::shared_ptr<FakeShellState> state_;
};

class FakePopupWindow final : public platform::PopupWindow {
 public:
  FakePopupWindow(std::shared_ptr<FakeShellState> state, platform::WindowId id, platform::PopupWindowAttributes attrs,
                  double scale);
  ~FakePopupWindow() override;
  platform::WindowId id() const override { return id_; }
  platform::PhysicalSize client_size() const override { return client_size_; }
  support::Result<platform::PhysicalPosition> outer_position() const override { return position_; }
  platform::PhysicalSize outer_size() const override { return client_size_; }
  void move_to(platform::PhysicalPosition position) override;
  void show() override { visible = true; }
  void focus() override { ++focus_requests; }
  void request_redraw() override;

  void set_client_size(platform::PhysicalSize size) { client_size_ = size; }

  platform::PopupWindowAttributes attributes;
  bool visible = false;
  int focus_requests = 0;

 private:
  std::shared_ptr<FakeShellState> state_;
  platform::WindowId id_;
  platform::PhysicalSize client_size_;
  platform::PhysicalPosition position_{};
};

class FakeFramebuffer final : public platform::Framebuffer {
 public:
  FakeFramebuffer(std::shared_ptr<FakeShellState> state, std::shared_ptr<platform::PopupWindow> window);
  support::Status resize(platform::PhysicalSize size) override;
  std::optional<platform::PhysicalSize> size() const override { return size_; }
  support::Status present(std::span<const std::uint32_t> pixels) override;

 private:
  std::shared_ptr<FakeShellState> state_;
  std::shared_ptr<platform::PopupWindow> window_;
  std::optional<platform::PhysicalSize> size_;
};

// One presented frame.
struct PresentedFrame {
  platform::WindowId window = 0;
  platform::PhysicalSize size;
  std::vector<std::uint32_t> pixels;
  std::uint32_t at(std::uint32_t x, std::uint32_t y) const { return pixels[std::size_t{y} * size.width + x]; }
};

// The control flow the handlers chose last.
struct FakeWakeUp {
  std::optional<support::Instant> deadline;  // nothing: wait for the next event
};

class FakeDesktopShell final : public platform::DesktopShell {
 public:
  explicit FakeDesktopShell(std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>());
  ~FakeDesktopShell() override;

  // --- DesktopShell ---
  support::Result<std::unique_ptr<platform::EventLoop>> create_event_loop() override;
  void set_menu_click_handler(platform::MenuClickHandler handler) override;
  void set_display_lost_handler(platform::DisplayLostHandler handler) override;

  // --- Set-up ---
  // Runs inside EventLoop::run; when it returns without an exit request, run() fails with
  // "scripted event loop ended without an exit request".
  void script(std::function<void(FakeDesktopShell&)> steps);
  // Asked before every operation with its name ("create_event_loop", "run", "create_menu",
  // "create_item:<text>", "create_check_item:<text>", "create_submenu:<text>", "create_separator",
  // "append:<container text or 'menu'>", "remove:<container text>", "set_text", "create_tray_icon",
  // "set_tooltip", "create_popup_window", "create_framebuffer", "resize", "present"); an error
  // makes that operation fail with it.
  std::function<std::optional<support::Error>(std::string_view operation)> fail_when;
  std::vector<platform::Monitor> monitors{
      platform::Monitor{platform::PhysicalPosition{0, 0}, platform::PhysicalSize{1920, 1080}}};
  platform::PointerButtons buttons{};
  std::optional<platform::PhysicalPosition> cursor;
  std::optional<platform::ScreenRect> icon_rect;
  std::optional<platform::NativeWindowHandle> icon_window = platform::NativeWindowHandle{0x1234};
  bool notification_area = true;
  double popup_scale = 1.0;

  // --- Driving ---
  // The running loop's handle: usable also without run(), to call handlers directly.
  platform::ActiveLoop& active();
  // Sets the handler that the steps below deliver to (run() sets it to its own).
  void attach(platform::LoopHandler handler);
  // One step: `event`, then pending redraws, then AboutToWait. Nothing after an exit request.
  void deliver(const platform::LoopEvent& event);
  void start() { deliver(platform::LoopStarted{}); }
  void window_event(platform::WindowId window, platform::WindowEvent event);
  // A user click on the item with this id: a check item toggles its mark, then the installed
  // click handler gets the click (nothing when none is installed), then posted clicks are
  // delivered. Returns false when no item has that id.
  bool click(std::string_view id);
  // Clicks the first item (depth first) with this text.
  bool click_text(std::string_view text);
  // Delivers clicks posted through the proxy (from any thread) and pending redraws.
  void pump();
  // Moves the clock; delivers AboutToWait when the chosen wake-up time has come.
  void advance(support::Duration by);
  // Moves the clock to the chosen wake-up time (when there is one) and delivers AboutToWait.
  bool wake();

  // --- Observations ---
  bool exit_requested() const;
  bool loop_created() const;
  bool has_click_handler() const;
  // A copy of the installed click handler (empty when none), to call after the loop has ended.
  platform::MenuClickHandler click_handler() const;
  // The installed display-lost handler (empty when none): calling it is what the backend does
  // just before it ends the process.
  const platform::DisplayLostHandler& display_lost_handler() const;
  FakeWakeUp wake_up() const;
  FakeTrayIcon* tray_icon() const;   // the live icon, if any
  int tray_icons_created() const;
  std::shared_ptr<platform::Menu> menu() const;  // the live icon's menu
  // The menu as lines: "item Text", "item Text (disabled)", "check Text [x]", "check Text [ ]",
  // "submenu Text", "separator"; children indented by two spaces.
  std::vector<std::string> describe_menu() const;
  std::shared_ptr<platform::MenuEntry> find_entry(std::string_view text) const;
  std::vector<std::shared_ptr<FakePopupWindow>> live_popups() const;
  int popups_created() const;
  std::shared_ptr<FakePopupWindow> latest_popup() const;
  const std::vector<PresentedFrame>& frames() const;
  std::shared_ptr<support::ManualClock> clock() const;

 private:
  friend class FakeEventLoop;
  std::shared_ptr<FakeShellState> state_;
  std::unique_ptr<platform::ActiveLoop> active_;
};

}  // namespace nudgelet::fakes
