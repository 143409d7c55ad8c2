#pragma once
// The borderless popup window (WS_POPUP, topmost tool window, owned by the tray icon's window
// when one is given, hidden until placed, with the class drop shadow and round corners where DWM
// offers them) and the framebuffer that presents 0x00RRGGBB pixels to it with SetDIBitsToDevice.

#include <windows.h>

#include <memory>

#include "platform/desktop_shell.hpp"

namespace nudgelet::platform::win32 {

support::Result<std::shared_ptr<PopupWindow>> create_popup_window(const PopupWindowAttributes& attributes);
// Fails for a window that this backend did not create.
support::Result<std::unique_ptr<Framebuffer>> create_framebuffer(std::shared_ptr<PopupWindow> window);

// The native window of a popup made by create_popup_window; null for any other.
HWND native_window(const PopupWindow& window);

}  // namespace nudgelet::platform::win32
