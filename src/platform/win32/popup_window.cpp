/*
 * Creates the desktop shell's popup windows and the framebuffers that paint pixels into them. Each
 * window gets a process-wide id at creation, and that id is stored in the window's user data at
 * WM_NCCREATE. The window procedure reads the id back to turn size, focus, key, close and paint
 * messages into events pushed to the active shell event queue. A mutex-guarded map from each live
 * PopupWindow to its HWND lets native_window, and through it create_framebuffer, find the native
 * handle. A framebuffer keeps its window alive and copies whole 32-bit frames into it with
 * SetDIBitsToDevice.
 */
#include "platform/win32/popup_window.hpp"

#include <dwmapi.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>

#include "platform/win32/dpi.hpp"
#include "platform/win32/os_win_error.hpp"
#include "platform/win32/shell_events.hpp"

namespace nudgelet::platform::win32 {

namespace {

using support::Error;
using support::ErrorKind;
using support::fail;

// The two classes differ only in CS_DROPSHADOW, which is a class style, so the drop_shadow
// attribute picks the class.
constexpr const wchar_t* shadowed_class = L"NudgeletPopupWindowShadow";
constexpr const wchar_t* plain_class = L"NudgeletPopupWindow";

// DWMWA_WINDOW_CORNER_PREFERENCE and DWMWCP_ROUND (Windows 11); older systems refuse the call.
constexpr DWORD corner_preference_attribute = 33;
constexpr int corner_round = 2;

constexpr UINT escape_scan_code = 0x01;

// Gives 0 until WM_NCCREATE has stored the id. Ids start at 1, so 0 means no id yet.
WindowId window_id_of(HWND window) { return static_cast<WindowId>(GetWindowLongPtrW(window, GWLP_USERDATA)); }

// Messages that arrive before the id is stored, or while no shell event queue is active, are
// dropped.
void push_window_event(HWND window, WindowEvent event) {
  const WindowId id = window_id_of(window);
  ShellEvents* events = active_shell_events();
  if (id == 0 || events == nullptr) return;
  events->push(WindowEventFor{id, event});
}

// Bits 16-23 of lparam hold the scan code and bit 24 the extended-key flag. For example, lparam
// 0x00010001 gives scan 0x01 with no extension, so the key counts as Escape even if VK_ESCAPE was
// not reported.
WindowEvent key_event(WindowEvent::Kind kind, WPARAM wparam, LPARAM lparam) {
  WindowEvent event;
  event.kind = kind;
  const auto bits = static_cast<std::uint32_t>(lparam);
  const UINT scan = (bits >> 16) & 0xFF;
  const bool extended = (bits >> 24) & 1;
  event.escape = wparam == VK_ESCAPE || (scan == escape_scan_code && !extended);
  return event;
}

LRESULT CALLBACK popup_window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    // lpCreateParams is the id passed to CreateWindowExW. Storing it this early lets the WM_SIZE
    // sent during creation find it. The break lets DefWindowProcW return TRUE so creation goes on.
    case WM_NCCREATE: {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
      break;
    }
    case WM_SIZE: {
      WindowEvent event;
      event.kind = WindowEvent::Kind::Resized;
      // The client width and height in physical pixels.
      event.size = PhysicalSize{LOWORD(lparam), HIWORD(lparam)};
      push_window_event(window, event);
      return 0;
    }
    // Returning 0 keeps DefWindowProcW from destroying the window; the event's receiver decides
    // what happens.
    case WM_CLOSE: push_window_event(window, WindowEvent{.kind = WindowEvent::Kind::CloseRequested}); return 0;
    case WM_SETFOCUS: push_window_event(window, WindowEvent{.kind = WindowEvent::Kind::Focused}); return 0;
    case WM_KILLFOCUS: push_window_event(window, WindowEvent{.kind = WindowEvent::Kind::FocusLost}); return 0;
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
      push_window_event(window, key_event(WindowEvent::Kind::KeyPressed, wparam, lparam));
      break;  // the system keys (Alt+F4) still take their course
    case WM_KEYUP:
    case WM_SYSKEYUP:
      push_window_event(window, key_event(WindowEvent::Kind::KeyReleased, wparam, lparam));
      break;
    case WM_PAINT: {
      // The whole client area is drawn anew on the redraw the loop delivers.
      ValidateRect(window, nullptr);
      // Validating first stops Windows from sending WM_PAINT again; the actual drawing happens on
      // the queued redraw.
      const WindowId id = window_id_of(window);
      if (ShellEvents* events = active_shell_events(); events != nullptr && id != 0) events->request_redraw(id);
      return 0;
    }
    // Reports the background as erased, so nothing is painted over the frame before the next
    // present.
    case WM_ERASEBKGND: return 1;
    // Applies the rectangle Windows suggests for the new DPI, so the window keeps its logical size
    // on the new monitor.
    case WM_DPICHANGED: {
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    default: break;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

support::Status register_popup_classes() {
  // A function-local static: registration runs once, and its result, including a failure, is
  // returned on every later call.
  static const support::Status registered = []() -> support::Status {
    for (const bool shadow : {true, false}) {
      WNDCLASSEXW window_class{};
      window_class.cbSize = sizeof window_class;
      window_class.style = shadow ? CS_DROPSHADOW : 0;
      window_class.lpfnWndProc = popup_window_procedure;
      window_class.hInstance = GetModuleHandleW(nullptr);
      window_class.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
      window_class.lpszClassName = shadow ? shadowed_class : plain_class;
      // A class left over from an earlier registration in this process counts as success.
      if (RegisterClassExW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return fail(last_error());
    }
    return {};
  }();
  return registered;
}

// For example, 300 logical at scale 1.5 gives 450. Zero, negative or NaN results give 0, and
// anything at or above INT_MAX is clamped to it.
int to_physical(double logical, double scale) {
  const double value = std::round(logical * scale);
  if (!(value > 0)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  return static_cast<int>(value);
}

// The windows this backend made, so a framebuffer finds its native window. (A map rather than
// dynamic_cast: RTTI pulls a libstdc++ object into the mingw link that clashes in C++23 mode.)
std::mutex live_windows_mutex;
std::map<const PopupWindow*, HWND> live_windows;

class WindowsPopupWindow final : public PopupWindow {
 public:
  // Registers this window so native_window can find its handle.
  WindowsPopupWindow(HWND window, WindowId id, bool activate) : window_(window), id_(id), activate_(activate) {
    std::lock_guard lock(live_windows_mutex);
    live_windows[this] = window_;
  }
  // The window is removed from the map before its HWND is destroyed, so native_window never
  // returns a handle that is going away.
  ~WindowsPopupWindow() override {
    {
      std::lock_guard lock(live_windows_mutex);
      live_windows.erase(this);
    }
    DestroyWindow(window_);
  }
  WindowsPopupWindow(const WindowsPopupWindow&) = delete;
  WindowsPopupWindow& operator=(const WindowsPopupWindow&) = delete;

  HWND handle() const { return window_; }

  WindowId id() const override { return id_; }

  // A failed query gives a zero size.
  PhysicalSize client_size() const override {
    RECT r{};
    if (!GetClientRect(window_, &r)) return {};
    return size_of(r);
  }

  support::Result<PhysicalPosition> outer_position() const override {
    RECT r{};
    if (!GetWindowRect(window_, &r)) return fail(last_error());
    return PhysicalPosition{r.left, r.top};
  }

  PhysicalSize outer_size() const override {
    RECT r{};
    if (!GetWindowRect(window_, &r)) return {};
    return size_of(r);
  }

  void move_to(PhysicalPosition position) override {
    SetWindowPos(window_, nullptr, position.x, position.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }

  // A window created inactive is shown without taking activation.
  void show() override { ShowWindow(window_, activate_ ? SW_SHOW : SW_SHOWNA); }

  void focus() override {
    // Does nothing for a hidden, minimized or already foreground window.
    if (!IsWindowVisible(window_) || IsIconic(window_) || GetForegroundWindow() == window_) return;
    SetForegroundWindow(window_);
  }

  void request_redraw() override {
    if (ShellEvents* events = active_shell_events()) events->request_redraw(id_);
  }

 private:
  // Clamped at 0 so an inverted rectangle cannot wrap to a huge unsigned size.
  static PhysicalSize size_of(const RECT& r) {
    return PhysicalSize{static_cast<std::uint32_t>(std::max<LONG>(r.right - r.left, 0)),
                        static_cast<std::uint32_t>(std::max<LONG>(r.bottom - r.top, 0))};
  }

  HWND window_;
  WindowId id_;
  bool activate_;
};

class WindowsFramebuffer final : public Framebuffer {
 public:
  // The handle is looked up once here; holding the shared window keeps that HWND alive for the
  // framebuffer's lifetime.
  explicit WindowsFramebuffer(std::shared_ptr<PopupWindow> window)
      : window_(std::move(window)), handle_(native_window(*window_)) {}

  support::Status resize(PhysicalSize size) override {
    constexpr auto limit = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
    // Width and height must fit an int, and the pixel count must not exceed 2^31. For example,
    // 65536×32768 passes but 65536×32769 fails.
    if (size.width > limit || size.height > limit || std::uint64_t{size.width} * size.height > (std::uint64_t{1} << 31)) {
      return fail(Error::custom(ErrorKind::InvalidInput, "the framebuffer size is out of range"));
    }
    // Only the size is recorded; no pixel memory is held here.
    size_ = size;
    return {};
  }

  std::optional<PhysicalSize> size() const override { return size_; }

  support::Status present(std::span<const std::uint32_t> pixels) override {
    if (!size_) return fail(Error::other("the framebuffer has no size yet"));
    const std::uint64_t expected = std::uint64_t{size_->width} * size_->height;
    // The caller's frame must hold exactly width × height pixels.
    if (pixels.size() != expected) {
      return fail(Error::custom(ErrorKind::InvalidInput, "the frame has " + std::to_string(pixels.size()) +
                                                             " pixels, the framebuffer " + std::to_string(expected)));
    }
    // A zero-area frame draws nothing and succeeds.
    if (expected == 0) return {};
    const auto width = static_cast<int>(size_->width);
    const auto height = static_cast<int>(size_->height);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // rows from the top
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;     // 0x00RRGGBB is the BI_RGB layout
    info.bmiHeader.biCompression = BI_RGB;
    HDC dc = GetDC(handle_);
    if (dc == nullptr) return fail(Error::other("could not get the popup window's drawing context"));
    // Copies the whole frame at the client origin in one call; a return of 0 lines means nothing
    // was drawn.
    const int lines = SetDIBitsToDevice(dc, 0, 0, static_cast<DWORD>(width), static_cast<DWORD>(height), 0, 0, 0,
                                        static_cast<UINT>(height), pixels.data(), &info, DIB_RGB_COLORS);
    ReleaseDC(handle_, dc);
    if (lines == 0) return fail(Error::other("could not present the frame to the popup window"));
    return {};
  }

 private:
  std::shared_ptr<PopupWindow> window_;
  HWND handle_;
  std::optional<PhysicalSize> size_;
};

}  // namespace

support::Result<std::shared_ptr<PopupWindow>> create_popup_window(const PopupWindowAttributes& attributes) {
  if (auto registered = register_popup_classes(); !registered) return fail(registered.error());
  // Pre-increment from 0 makes the first id 1, keeping 0 free as the "no id" value.
  static std::atomic<WindowId> next_id{0};
  const WindowId id = ++next_id;

  DWORD style = WS_POPUP | WS_CLIPCHILDREN;
  if (attributes.decorations) style |= WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
  if (attributes.resizable) style |= WS_THICKFRAME | WS_MAXIMIZEBOX;
  if (attributes.visible) style |= WS_VISIBLE;
  // A tool window: no taskbar button of its own.
  DWORD ex_style = WS_EX_TOOLWINDOW;
  if (attributes.level == WindowLevel::AlwaysOnTop) ex_style |= WS_EX_TOPMOST;
  // Clicking a window with WS_EX_NOACTIVATE does not take focus from the current application.
  if (!attributes.active) ex_style |= WS_EX_NOACTIVATE;

  // Created on the primary monitor (it is placed later); the client size is logical x its scale.
  const double scale = monitor_scale(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY));
  // For example, 320×200 logical at scale 1.25 gives a 400×250 client area; AdjustWindowRectEx
  // then grows it to the outer size the style needs.
  RECT frame{0, 0, to_physical(attributes.logical_width, scale), to_physical(attributes.logical_height, scale)};
  AdjustWindowRectEx(&frame, style, FALSE, ex_style);

  HWND owner = attributes.owner ? reinterpret_cast<HWND>(*attributes.owner) : nullptr;
  const std::wstring title = widen(attributes.title);
  // The id goes in as the creation parameter, which WM_NCCREATE stores in the window's user data.
  HWND window = CreateWindowExW(ex_style, attributes.drop_shadow ? shadowed_class : plain_class, title.c_str(), style, 0,
                                0, frame.right - frame.left, frame.bottom - frame.top, owner, nullptr,
                                GetModuleHandleW(nullptr), reinterpret_cast<void*>(static_cast<std::uintptr_t>(id)));
  if (window == nullptr) return fail(last_error());
  if (attributes.round_corners) {
    const int preference = corner_round;
    // The result is ignored, so a system that refuses the attribute just keeps square corners.
    DwmSetWindowAttribute(window, corner_preference_attribute, &preference, sizeof preference);  // refused before Windows 11
  }
  return std::shared_ptr<PopupWindow>(std::make_shared<WindowsPopupWindow>(window, id, attributes.active));
}

support::Result<std::unique_ptr<Framebuffer>> create_framebuffer(std::shared_ptr<PopupWindow> window) {
  // A window from another backend, or one already destroyed, is not in the map and is refused
  // here.
  if (window == nullptr || native_window(*window) == nullptr) {
    return fail(Error::custom(ErrorKind::InvalidInput, "the framebuffer needs a window of this desktop shell"));
  }
  return std::unique_ptr<Framebuffer>(std::make_unique<WindowsFramebuffer>(std::move(window)));
}

// Returns nullptr for any window this backend did not make or has already destroyed.
HWND native_window(const PopupWindow& window) {
  std::lock_guard lock(live_windows_mutex);
  auto found = live_windows.find(&window);
  return found != live_windows.end() ? found->second : nullptr;
}

}  // namespace nudgelet::platform::win32
