#pragma once
// The notification-area icon: a hidden window of its own that receives the icon's mouse
// messages (and owns the pairing popup), Shell_NotifyIconW with the icon made from RGBA pixels,
// and the context menu opened with TrackPopupMenuEx on a click.

#include <windows.h>

#include <functional>
#include <memory>
#include <mutex>

#include "platform/desktop_shell.hpp"

namespace nudgelet::platform::win32 {

// The one menu-click callback of the shell, shared with its icons; callable from any thread.
class MenuClickSlot {
 public:
  void set(MenuClickHandler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  void deliver(MenuClick click) const {
    MenuClickHandler handler;
    {
      std::lock_guard lock(mutex_);
      handler = handler_;
    }
    if (handler) handler(std::move(click));
  }

 private:
  mutable std::mutex mutex_;
  MenuClickHandler handler_;
};

// The message the icon's window gets for mouse activity over the icon (lParam: the mouse message).
inline constexpr UINT tray_callback_message = WM_APP + 1;

// A 32-bit icon with straight alpha from RGBA pixels.
support::Result<HICON> icon_from_rgba(const IconImage& image);

support::Result<std::unique_ptr<TrayIcon>> create_tray_icon(TrayIconSpec attributes, std::shared_ptr<const MenuClickSlot> clicks);

}  // namespace nudgelet::platform::win32
