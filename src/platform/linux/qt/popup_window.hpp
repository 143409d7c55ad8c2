#pragma once
// The popup: a frameless, always-on-top tool window (a QWindow, no widgets) of the requested
// logical size, created hidden, whose events go to the event loop through its channel; and its
// framebuffer, which presents 0x00RRGGBB pixels through a QBackingStore. UI thread only.

#include <memory>

#include "platform/desktop_shell.hpp"
#include "support/error.hpp"

namespace nudgelet::platform::linux_backend::qt {

class LoopChannel;
class XDisplay;

// The window is placed through `display` (in device pixels), which outlives it.
support::Result<std::shared_ptr<PopupWindow>> make_popup_window(const PopupWindowAttributes& attributes,
                                                                 std::shared_ptr<LoopChannel> channel,
                                                                 const XDisplay& display);

// Fails for a window that was not made by make_popup_window.
support::Result<std::unique_ptr<Framebuffer>> make_framebuffer(std::shared_ptr<PopupWindow> window);

}  // namespace nudgelet::platform::linux_backend::qt
