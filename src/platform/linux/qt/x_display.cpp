#include "platform/linux/qt/x_display.hpp"

#include <cstdint>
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

// While it lives, an error the server answers (a window that has gone) is ignored rather than
// ending the process, as Xlib's default handler would; the calls report their failure instead.
class ServerErrorsIgnored {
 public:
  explicit ServerErrorsIgnored(Display* display)
      : display_(display), previous_(XSetErrorHandler([](Display*, XErrorEvent*) { return 0; })) {}
  ~ServerErrorsIgnored() {
    XSync(display_, False);  // errors of the calls made meanwhile arrive before the handler goes
    XSetErrorHandler(previous_);
  }
  ServerErrorsIgnored(const ServerErrorsIgnored&) = delete;
  ServerErrorsIgnored& operator=(const ServerErrorsIgnored&) = delete;

 private:
  Display* display_;
  XErrorHandler previous_;
};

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

std::optional<ScreenRect> XDisplay::window_rect(unsigned long window) const {
  auto* display = static_cast<Display*>(display_);
  const ServerErrorsIgnored ignored(display);  // a window that has gone is "nothing" here
  Window root = 0;
  int x = 0;
  int y = 0;
  unsigned int width = 0;
  unsigned int height = 0;
  unsigned int border = 0;
  unsigned int depth = 0;
  Window child = 0;
  const bool found = XGetGeometry(display, window, &root, &x, &y, &width, &height, &border, &depth) != 0 &&
                     XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child) != 0;
  if (!found) return std::nullopt;
  return ScreenRect{static_cast<double>(x), static_cast<double>(y), width, height};
}

void XDisplay::move_window(unsigned long window, PhysicalPosition position) const {
  auto* display = static_cast<Display*>(display_);
  // Synced as the guard ends: done before the toolkit's own requests for the window (mapping it)
  // reach the server.
  const ServerErrorsIgnored ignored(display);
  XMoveWindow(display, window, position.x, position.y);
}

PhysicalSize XDisplay::screen_size() const {
  auto* display = static_cast<Display*>(display_);
  const int screen = DefaultScreen(display);
  return PhysicalSize{static_cast<std::uint32_t>(DisplayWidth(display, screen)),
                      static_cast<std::uint32_t>(DisplayHeight(display, screen))};
}

std::optional<PhysicalPosition> XDisplay::cursor_position() const {
  const PointerState state = query_pointer(display_);
  if (!state.same_screen) return std::nullopt;
  return PhysicalPosition{state.root_x, state.root_y};
}

}  // namespace nudgelet::platform::linux_backend::qt
