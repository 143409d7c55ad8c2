#pragma once
// The shell's own Xlib connection: it proves that the display can be opened before the toolkit
// is started (the toolkit aborts the process when it cannot open one), and it answers what the
// toolkit does not offer: which pointer buttons are down and where the pointer is, and window
// places in device pixels (the toolkit's own coordinates are scaled, and at a fractional scale
// not every device pixel has one).
// Kept free of Qt headers: Xlib's macros (Status, None, KeyPress, ...) clash with Qt's names.

#include <memory>
#include <optional>

#include "platform/desktop_shell.hpp"
#include "support/error.hpp"

namespace nudgelet::platform::linux_backend::qt {

class XDisplay {
 public:
  // The display named by DISPLAY: "failed to create the event loop: DISPLAY is not set" or
  // "failed to create the event loop: cannot open X display <name>" when there is none.
  static support::Result<std::unique_ptr<XDisplay>> open();
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  // From XQueryPointer on the default root window: buttons 1, 3 and 2 are left, right, middle.
  PointerButtons pointer_buttons() const;
  // Nothing when the pointer is not on the default screen or the query fails.
  std::optional<PhysicalPosition> cursor_position() const;

  // A window's place on the default screen in device pixels, border excluded; nothing when the
  // window is not (or no longer) there.
  std::optional<ScreenRect> window_rect(unsigned long window) const;
  // Moves a window's top-left corner to `position` in device pixels, without resizing it.
  void move_window(unsigned long window, PhysicalPosition position) const;
  // The default screen's size in device pixels.
  PhysicalSize screen_size() const;

 private:
  explicit XDisplay(void* display) : display_(display) {}
  void* display_;  // Display*
};

}  // namespace nudgelet::platform::linux_backend::qt
