#include "platform/linux/qt/x_display.hpp"

#include <cstdlib>
#include <string>

#include <X11/Xlib.h>

namespace nudgelet::platform::linux_backend::qt {

namespace {

struct PointerState {
  bool same_screen = false;
  int root_x = 0;
  int root_y = 0;
  unsigned int mask = 0;
};

PointerState query_pointer(void* handle) {
  auto* display = static_cast<Display*>(handle);
  Window root = 0;
  Window child = 0;
  PointerState state;
  int window_x = 0;
  int window_y = 0;
  state.same_screen = XQueryPointer(display, DefaultRootWindow(display), &root, &child, &state.root_x,
                                    &state.root_y, &window_x, &window_y, &state.mask) != 0;
  return state;
}

}  // namespace

support::Result<std::unique_ptr<XDisplay>> XDisplay::open() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return support::fail("failed to create the event loop: DISPLAY is not set");
  Display* display = XOpenDisplay(name);
  if (display == nullptr) {
    return support::fail(std::string("failed to create the event loop: cannot open X display ") + name);
  }
  return std::unique_ptr<XDisplay>(new XDisplay(display));
}

XDisplay::~XDisplay() { XCloseDisplay(static_cast<Display*>(display_)); }

PointerButtons XDisplay::pointer_buttons() const {
  const PointerState state = query_pointer(display_);
  return PointerButtons{(state.mask & Button1Mask) != 0, (state.mask & Button3Mask) != 0,
                        (state.mask & Button2Mask) != 0};
}

std::optional<PhysicalPosition> XDisplay::cursor_position() const {
  const PointerState state = query_pointer(display_);
  if (!state.same_screen) return std::nullopt;
  return PhysicalPosition{state.root_x, state.root_y};
}

}  // namespace nudgelet::platform::linux_backend::qt
