// The Windows desktop shell: a message loop on the thread that creates it. Each round pumps the
// thread's messages, then hands the program the events the window procedures queued, the user
// events posted through the proxy, the redraws asked for and finally "about to wait", and then
// sleeps in MsgWaitForMultipleObjectsEx until a message arrives or the chosen wake-up time.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>

#include "platform/win32/backends.hpp"
#include "platform/win32/dpi.hpp"
#include "platform/win32/os_win_error.hpp"
#include "platform/win32/popup_window.hpp"
#include "platform/win32/shell_events.hpp"
#include "platform/win32/tray_icon.hpp"
#include "platform/win32/tray_menu.hpp"

namespace nudgelet::platform::win32 {

namespace {

using support::Error;
using support::fail;

constexpr const wchar_t* loop_window_class = L"NudgeletEventLoopWindow";
// Posted to the loop's window to wake it for queued user events.
constexpr UINT wake_message = WM_APP + 7;

// The user events posted from any thread, and whether the loop still takes them.
struct PostedEvents {
  std::mutex mutex;
  std::deque<MenuClick> clicks;
  HWND window = nullptr;
  bool open = true;
};

class WindowsProxy final : public EventLoopProxy {
 public:
  explicit WindowsProxy(std::shared_ptr<PostedEvents> posted) : posted_(std::move(posted)) {}
  bool send(MenuClick click) override {
    std::lock_guard lock(posted_->mutex);
    if (!posted_->open) return false;
    posted_->clicks.push_back(std::move(click));
    // A full message queue only delays the click: the loop takes every queued click each round.
    PostMessageW(posted_->window, wake_message, 0, 0);
    return true;
  }

 private:
  std::shared_ptr<PostedEvents> posted_;
};

support::Status register_loop_window_class() {
  static const support::Status registered = []() -> support::Status {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = DefWindowProcW;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = loop_window_class;
    if (RegisterClassExW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return fail(last_error());
    return {};
  }();
  return registered;
}

std::atomic<bool> loop_exists{false};

BOOL CALLBACK add_monitor(HMONITOR monitor, HDC, LPRECT, LPARAM list) {
  auto& monitors = *reinterpret_cast<std::vector<Monitor>*>(list);
  Monitor entry;
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (GetMonitorInfoW(monitor, &info)) {
    const RECT& r = info.rcMonitor;
    entry.position = PhysicalPosition{r.left, r.top};
    entry.size = PhysicalSize{static_cast<std::uint32_t>(std::max<LONG>(r.right - r.left, 0)),
                              static_cast<std::uint32_t>(std::max<LONG>(r.bottom - r.top, 0))};
  }
  monitors.push_back(entry);
  return TRUE;
}

bool is_down(int virtual_key) { return (static_cast<std::uint16_t>(GetAsyncKeyState(virtual_key)) & 0x8000) != 0; }

class WindowsEventLoop final : public EventLoop, private ActiveLoop {
 public:
  WindowsEventLoop(HWND window, std::shared_ptr<PostedEvents> posted, std::shared_ptr<const MenuClickSlot> clicks)
      : window_(window), posted_(std::move(posted)), clicks_(std::move(clicks)) {}

  ~WindowsEventLoop() override {
    close_posting();
    DestroyWindow(window_);
    loop_exists = false;
  }
  WindowsEventLoop(const WindowsEventLoop&) = delete;
  WindowsEventLoop& operator=(const WindowsEventLoop&) = delete;

  std::shared_ptr<EventLoopProxy> proxy() override { return std::make_shared<WindowsProxy>(posted_); }

  support::Status run(LoopHandler handler) override {
    if (running_) return fail(Error::other("the event loop is already running"));
    running_ = true;
    exit_requested_ = false;
    ShellEvents* outer = active_shell_events();
    set_active_shell_events(&events_);
    handler_ = std::move(handler);

    deliver(LoopStarted{});
    while (!exit_requested_) {
      pump_messages();
      deliver_queued();
      if (exit_requested_) break;
      deliver(AboutToWait{});
      if (exit_requested_) break;
      sleep();
    }
    deliver_last(LoopExiting{});

    close_posting();
    handler_ = nullptr;
    events_ = ShellEvents{};  // what windows sent while the loop was ending goes nowhere
    set_active_shell_events(outer);
    running_ = false;
    return {};
  }

 private:
  // --- ActiveLoop ---
  void exit() override { exit_requested_ = true; }
  void wait_until(support::Instant deadline) override { deadline_ = deadline; }

  support::Result<std::shared_ptr<Menu>> create_menu() override { return make_menu(); }
  support::Result<std::shared_ptr<MenuItem>> create_item(std::string_view text, bool enabled) override {
    return make_menu_item(text, enabled);
  }
  support::Result<std::shared_ptr<CheckMenuItem>> create_check_item(std::string_view text, bool enabled,
                                                                    bool checked) override {
    return make_check_item(text, enabled, checked);
  }
  support::Result<std::shared_ptr<Submenu>> create_submenu(std::string_view text, bool enabled) override {
    return make_submenu(text, enabled);
  }
  support::Result<std::shared_ptr<Separator>> create_separator() override { return make_separator(); }
  support::Result<std::unique_ptr<TrayIcon>> create_tray_icon(TrayIconSpec attributes) override {
    return win32::create_tray_icon(std::move(attributes), clicks_);
  }
  support::Result<std::shared_ptr<PopupWindow>> create_popup_window(const PopupWindowAttributes& attributes) override {
    return win32::create_popup_window(attributes);
  }
  support::Result<std::unique_ptr<Framebuffer>> create_framebuffer(std::shared_ptr<PopupWindow> window) override {
    return win32::create_framebuffer(std::move(window));
  }

  std::vector<Monitor> monitors() const override {
    std::vector<Monitor> list;
    EnumDisplayMonitors(nullptr, nullptr, add_monitor, reinterpret_cast<LPARAM>(&list));
    return list;
  }

  PointerButtons pointer_buttons() const override {
    return PointerButtons{is_down(VK_LBUTTON), is_down(VK_RBUTTON), is_down(VK_MBUTTON)};
  }

  std::optional<PhysicalPosition> cursor_position() const override {
    POINT point{};
    if (!GetCursorPos(&point)) return std::nullopt;
    return PhysicalPosition{point.x, point.y};
  }

  // --- The rounds ---
  void deliver(const LoopEvent& event) {
    if (!exit_requested_) handler_(*this, event);
  }
  void deliver_last(const LoopEvent& event) { handler_(*this, event); }

  void pump_messages() {
    MSG message{};
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) {
        exit_requested_ = true;
        return;
      }
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }

  void deliver_queued() {
    // Handlers may queue more (showing a window sends it messages at once); take all of them.
    while (!exit_requested_ && (events_.has_pending() || has_posted())) {
      while (!exit_requested_ && events_.has_pending()) deliver(events_.take_next());
      while (!exit_requested_) {
        std::optional<MenuClick> click = take_posted();
        if (!click) break;
        deliver(std::move(*click));
      }
    }
    for (WindowId window : events_.take_redraws()) {
      WindowEvent redraw;
      redraw.kind = WindowEvent::Kind::RedrawRequested;
      deliver(WindowEventFor{window, redraw});
    }
  }

  void sleep() {
    // Something queued during "about to wait" is handled at once.
    if (!events_.empty() || has_posted()) return;
    DWORD timeout = INFINITE;
    if (deadline_) {
      const auto now = std::chrono::steady_clock::now();
      if (*deadline_ <= now) return;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - now).count();
      timeout = left >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(left);
    }
    MsgWaitForMultipleObjectsEx(0, nullptr, timeout, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  }

  bool has_posted() {
    std::lock_guard lock(posted_->mutex);
    return !posted_->clicks.empty();
  }

  std::optional<MenuClick> take_posted() {
    std::lock_guard lock(posted_->mutex);
    if (posted_->clicks.empty()) return std::nullopt;
    MenuClick click = std::move(posted_->clicks.front());
    posted_->clicks.pop_front();
    return click;
  }

  void close_posting() {
    std::lock_guard lock(posted_->mutex);
    posted_->open = false;
    posted_->clicks.clear();
  }

  HWND window_;
  std::shared_ptr<PostedEvents> posted_;
  std::shared_ptr<const MenuClickSlot> clicks_;
  ShellEvents events_;
  LoopHandler handler_;
  std::optional<support::Instant> deadline_;
  bool running_ = false;
  bool exit_requested_ = false;
};

class WindowsDesktopShell final : public DesktopShell {
 public:
  support::Result<std::unique_ptr<EventLoop>> create_event_loop() override {
    if (loop_exists.exchange(true)) return fail(Error::other("an event loop already exists in this process"));
    auto release = [](Error error) {
      loop_exists = false;
      return fail(std::move(error));
    };
    // Coordinates everywhere are physical pixels; this must precede the first window.
    static std::once_flag dpi_awareness;
    std::call_once(dpi_awareness, enable_per_monitor_dpi_awareness);
    if (auto registered = register_loop_window_class(); !registered) return release(registered.error());
    HWND window = CreateWindowExW(0, loop_window_class, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
    if (window == nullptr) return release(last_error());
    auto posted = std::make_shared<PostedEvents>();
    posted->window = window;
    return std::unique_ptr<EventLoop>(std::make_unique<WindowsEventLoop>(window, std::move(posted), clicks_));
  }

  void set_menu_click_handler(MenuClickHandler handler) override { clicks_->set(std::move(handler)); }
  // The message loop has no display connection that could break under it.
  void set_display_lost_handler(DisplayLostHandler) override {}

 private:
  std::shared_ptr<MenuClickSlot> clicks_ = std::make_shared<MenuClickSlot>();
};

}  // namespace

std::unique_ptr<DesktopShell> make_desktop_shell() { return std::make_unique<WindowsDesktopShell>(); }

}  // namespace nudgelet::platform::win32
