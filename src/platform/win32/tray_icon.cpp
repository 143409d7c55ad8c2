/*
 * Puts one icon in the notification area and opens its menu on a click. create registers a window
 * class and makes a hidden tool window whose procedure finds its WindowsTrayIcon through
 * GWLP_USERDATA. It then converts the RGBA image to an HICON and adds the icon with
 * Shell_NotifyIconW. Clicks on the icon arrive as tray_callback_message; they build a native menu
 * from the shared Menu, track it, and hand the chosen entry to the MenuClickSlot. The window, icon
 * handle and tooltip are kept so the icon can be added again when the taskbar is recreated.
 */
#include "platform/win32/tray_icon.hpp"

#include <shellapi.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/win32/os_win_error.hpp"
#include "platform/win32/tray_menu.hpp"

namespace nudgelet::platform::win32 {

namespace {

using support::Error;
using support::fail;

constexpr const wchar_t* tray_window_class = L"NudgeletTrayIconWindow";
constexpr UINT icon_id = 1;

class WindowsTrayIcon;
LRESULT CALLBACK tray_window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

support::Status register_tray_window_class() {
  // Registration runs once per process, and its status, whether success or failure, is cached and
  // returned on every later call.
  static const support::Status registered = []() -> support::Status {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = tray_window_procedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = tray_window_class;
    if (RegisterClassExW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return fail(last_error());
    return {};
  }();
  return registered;
}

void copy_tooltip(NOTIFYICONDATAW& data, std::string_view text) {
  const std::u16string units = tooltip_units(text);  // at most 127 units: the terminator fits
  // Zeroing the whole buffer first leaves a terminator after the copied units.
  std::memset(data.szTip, 0, sizeof data.szTip);
  std::memcpy(data.szTip, units.data(), units.size() * sizeof(char16_t));
}

class WindowsTrayIcon final : public TrayIcon {
 public:
  WindowsTrayIcon(std::shared_ptr<Menu> menu, std::shared_ptr<const MenuClickSlot> clicks)
      : menu_(std::move(menu)), clicks_(std::move(clicks)), taskbar_created_(RegisterWindowMessageW(L"TaskbarCreated")) {}

  // The icon is deleted while its window still exists. The user-data pointer is cleared before
  // DestroyWindow so that messages sent during destruction go to DefWindowProcW and not to this
  // half-destroyed object.
  ~WindowsTrayIcon() override {
    if (added_) {
      NOTIFYICONDATAW data = base_data();
      Shell_NotifyIconW(NIM_DELETE, &data);
    }
    if (window_ != nullptr) {
      SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
      DestroyWindow(window_);
    }
    if (icon_ != nullptr) DestroyIcon(icon_);
  }
  WindowsTrayIcon(const WindowsTrayIcon&) = delete;
  WindowsTrayIcon& operator=(const WindowsTrayIcon&) = delete;

  support::Status create(const TrayIconSpec& attributes) {
    if (auto registered = register_tray_window_class(); !registered) return registered;
    // By the time this returns, window_ has already been set by tray_window_procedure during
    // WM_NCCREATE, from the this passed as the creation parameter.
    window_ = CreateWindowExW(WS_EX_TOOLWINDOW, tray_window_class, L"Nudgelet Companion", WS_POPUP, 0, 0, 0, 0, nullptr,
                              nullptr, GetModuleHandleW(nullptr), this);
    if (window_ == nullptr) return fail(last_error());
    auto icon = icon_from_rgba(attributes.icon);
    if (!icon) return fail(icon.error());
    icon_ = *icon;
    tooltip_ = attributes.tooltip;
    return add();
  }

  // The icon was added, so the notification area took it.
  bool has_notification_area() const override { return true; }

  support::Status set_tooltip(std::string_view text) override {
    NOTIFYICONDATAW data = base_data();
    data.uFlags = NIF_TIP;
    copy_tooltip(data, text);
    if (!Shell_NotifyIconW(NIM_MODIFY, &data)) return fail(Error::other("the notification area refused the tooltip"));
    // The text is kept only after the shell accepted it, so a later add() re-adds the last
    // accepted tooltip.
    tooltip_ = std::string(text);
    return {};
  }

  std::optional<ScreenRect> rect() const override {
    NOTIFYICONIDENTIFIER identifier{};
    identifier.cbSize = sizeof identifier;
    identifier.hWnd = window_;
    identifier.uID = icon_id;
    RECT r{};
    if (FAILED(Shell_NotifyIconGetRect(&identifier, &r))) return std::nullopt;
    // A rectangle whose right or bottom lies before its start gives a width or height of 0 rather
    // than wrapping around.
    return ScreenRect{static_cast<double>(r.left), static_cast<double>(r.top),
                      static_cast<std::uint32_t>(std::max<LONG>(r.right - r.left, 0)),
                      static_cast<std::uint32_t>(std::max<LONG>(r.bottom - r.top, 0))};
  }

  std::optional<NativeWindowHandle> window_handle() const override {
    return reinterpret_cast<NativeWindowHandle>(window_);
  }

  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == tray_callback_message) {
      switch (LOWORD(lparam)) {
        case WM_LBUTTONUP:
        case WM_RBUTTONUP:
        case WM_CONTEXTMENU: show_menu(); break;
        default: break;
      }
      return 0;
    }
    // RegisterWindowMessageW returns 0 on failure, and 0 is WM_NULL, which show_menu posts to this
    // window; without the second test, that post would re-add the icon.
    if (message == taskbar_created_ && taskbar_created_ != 0) {
      add();  // Explorer restarted and forgot every icon
      return 0;
    }
    return DefWindowProcW(window_, message, wparam, lparam);
  }

 private:
  NOTIFYICONDATAW base_data() const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window_;
    data.uID = icon_id;
    return data;
  }

  support::Status add() {
    NOTIFYICONDATAW data = base_data();
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    data.uCallbackMessage = tray_callback_message;
    data.hIcon = icon_;
    copy_tooltip(data, tooltip_);
    if (!Shell_NotifyIconW(NIM_ADD, &data)) return fail(Error::other("the notification area refused the icon"));
    added_ = true;
    return {};
  }

  void show_menu() {
    if (menu_ == nullptr) return;
    // A fresh native menu is built on every click, so it reflects the entries and check states at
    // that moment; if building fails, nothing is shown.
    auto native = build_native_menu(*menu_);
    if (!native) return;
    POINT at{};
    GetCursorPos(&at);
    // Without the foreground the menu would not close when the user clicks elsewhere.
    SetForegroundWindow(window_);
    // Right-aligns the menu to the cursor where the system's menu drop alignment asks for it, and
    // left-aligns it otherwise.
    const UINT align = GetSystemMetrics(SM_MENUDROPALIGNMENT) != 0 ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
    // TPM_RETURNCMD makes the call return the chosen command number instead of posting WM_COMMAND,
    // and it returns 0 when the menu is dismissed; entry_for turns 0 into null.
    const BOOL command = TrackPopupMenuEx(native->handle(), TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON |
                                                                TPM_BOTTOMALIGN | align,
                                          at.x, at.y, window_, nullptr);
    PostMessageW(window_, WM_NULL, 0, 0);
    std::shared_ptr<MenuEntry> entry = native->entry_for(static_cast<UINT>(command));
    // click_menu_entry flips a check item's state before the handler sees the click.
    if (entry != nullptr) clicks_->deliver(click_menu_entry(*entry));
  }

  std::shared_ptr<Menu> menu_;
  std::shared_ptr<const MenuClickSlot> clicks_;
  UINT taskbar_created_;
  HWND window_ = nullptr;
  HICON icon_ = nullptr;
  std::string tooltip_;
  bool added_ = false;

  friend LRESULT CALLBACK tray_window_procedure(HWND, UINT, WPARAM, LPARAM);
};

LRESULT CALLBACK tray_window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // WM_NCCREATE is the first message that carries the creation parameter; messages arriving before
  // it find no user data and go to DefWindowProcW.
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    auto* icon = static_cast<WindowsTrayIcon*>(create->lpCreateParams);
    icon->window_ = window;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(icon));
  }
  auto* icon = reinterpret_cast<WindowsTrayIcon*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  // WM_NCCREATE itself also goes to DefWindowProcW, whose nonzero return lets window creation
  // continue.
  if (icon == nullptr || message == WM_NCCREATE) return DefWindowProcW(window, message, wparam, lparam);
  return icon->handle(message, wparam, lparam);
}

}  // namespace

// Expects width*height pixels of four bytes each (R, G, B, A) with rows from the top. The loop
// swaps red and blue for the DIB's layout, so source bytes 10 20 30 255 are written as 30 20 10
// 255.
support::Result<HICON> icon_from_rgba(const IconImage& image) {
  const auto width = static_cast<LONG>(image.width());
  const auto height = static_cast<LONG>(image.height());
  if (width <= 0 || height <= 0) return fail(Error::other("the icon has no pixels"));

  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = width;
  header.bV5Height = -height;  // rows from the top
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;

  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP color = CreateDIBSection(screen, reinterpret_cast<const BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
  if (screen != nullptr) ReleaseDC(nullptr, screen);
  if (color == nullptr || bits == nullptr) return fail(Error::other("could not create the icon's bitmap"));
  auto* out = static_cast<std::uint8_t*>(bits);
  const std::vector<std::uint8_t>& rgba = image.rgba();
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    out[i] = rgba[i + 2];  // blue
    out[i + 1] = rgba[i + 1];
    out[i + 2] = rgba[i];  // red
    out[i + 3] = rgba[i + 3];
  }
  // The mask is ignored where the colour bitmap has alpha, but an icon needs one.
  const std::size_t mask_stride = ((static_cast<std::size_t>(width) + 15) / 16) * 2;
  // Rows of a monochrome bitmap are padded to 16 bits, so a width of 20 gives (20 + 15) / 16 * 2 =
  // 4 bytes per row.
  std::vector<std::uint8_t> mask_bits(mask_stride * static_cast<std::size_t>(height), 0);
  HBITMAP mask = CreateBitmap(width, height, 1, 1, mask_bits.data());
  if (mask == nullptr) {
    DeleteObject(color);
    return fail(Error::other("could not create the icon's mask"));
  }
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmMask = mask;
  info.hbmColor = color;
  HICON icon = CreateIconIndirect(&info);
  // The error code is read before DeleteObject can overwrite it.
  const DWORD code = GetLastError();
  // The bitmaps are released on both paths, because CreateIconIndirect makes its own copies for
  // the icon.
  DeleteObject(mask);
  DeleteObject(color);
  if (icon == nullptr) return fail(windows_error(code));
  return icon;
}

support::Result<std::unique_ptr<TrayIcon>> create_tray_icon(TrayIconSpec attributes, std::shared_ptr<const MenuClickSlot> clicks) {
  // If create fails, releasing icon runs the destructor, which tears down whatever create had
  // already made.
  auto icon = std::make_unique<WindowsTrayIcon>(attributes.menu, std::move(clicks));
  if (auto created = icon->create(attributes); !created) return fail(created.error());
  return std::unique_ptr<TrayIcon>(std::move(icon));
}

}  // namespace nudgelet::platform::win32
