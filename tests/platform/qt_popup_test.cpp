// The popup window and its framebuffer under the suite's own Xvfb: the presented pixels are read
// back from the X server where the window was moved to, and a key press reaches the loop as a
// window event of that window.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "platform/qt_desktop_fixture.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

namespace nudgelet::testing {
namespace {

using platform::ActiveLoop;
using platform::LoopEvent;
using platform::WindowEvent;

// Red is x × 6, green is y × 8, and blue is fixed. For 40 × 30 pixels the largest values are 39 ×
// 6 = 234 and 29 × 8 = 232, so every pixel is different and no channel spills into another.
constexpr std::uint32_t pattern(std::uint32_t x, std::uint32_t y) { return (x * 6) << 16 | (y * 8) << 8 | 0x5A; }

// The screen's pixels in a rectangle, as 0xRRGGBB, from the suite's X server.
std::vector<std::uint32_t> read_screen(int x, int y, unsigned width, unsigned height) {
  std::vector<std::uint32_t> pixels;
  // Opens whatever DISPLAY names, here the suite's Xvfb. On failure the vector stays empty and can
  // never equal a frame.
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return pixels;
  XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, width, height, AllPlanes, ZPixmap);
  if (image != nullptr) {
    for (unsigned row = 0; row < height; ++row) {
      for (unsigned column = 0; column < width; ++column) {
        // Only the 24 colour bits are kept, so the read-back can match 0xRRGGBB values.
        pixels.push_back(static_cast<std::uint32_t>(XGetPixel(image, static_cast<int>(column), static_cast<int>(row)) &
                                                    0xFFFFFF));
      }
    }
    XDestroyImage(image);
  }
  XCloseDisplay(display);
  return pixels;
}

// The window is created, moved and shown at start. Each redraw fills and presents the pattern.
// Later wake-ups poll the screen until the pattern appears at the moved position, then Escape is
// pressed, where xdotool exists, and must come back as that window's key event.
TEST_F(QtDesktopTest, PopupShowsThePresentedPixelsWhereItWasMovedAndReportsKeys) {
  const bool can_press_keys = find_program("xdotool").has_value();
  std::shared_ptr<platform::PopupWindow> window;
  std::unique_ptr<platform::Framebuffer> surface;
  platform::PhysicalSize size;
  std::vector<std::uint32_t> frame;
  bool presented = false;
  bool on_screen = false;
  bool escape_pressed = false;
  std::thread presser;

  run_loop([&](ActiveLoop& loop, const LoopEvent& event) {
    if (std::holds_alternative<platform::LoopStarted>(event)) {
      platform::PopupWindowAttributes attributes;
      attributes.title = "Nudgelet popup test";
      attributes.logical_width = 40;
      attributes.logical_height = 30;
      auto created = loop.create_popup_window(attributes);
      ASSERT_TRUE(created) << created.error().display();
      window = *created;
      auto fb = loop.create_framebuffer(window);
      ASSERT_TRUE(fb) << fb.error().display();
      surface = std::move(*fb);
      window->move_to(platform::PhysicalPosition{100, 120});
      window->show();
      window->focus();
      window->request_redraw();
      return;
    }
    if (const auto* window_event = std::get_if<platform::WindowEventFor>(&event)) {
      ASSERT_EQ(window_event->window, window->id());
      if (window_event->event.kind == WindowEvent::Kind::RedrawRequested) {
        // The size is read at redraw time because the physical client size is only known once the
        // window exists on the screen.
        size = window->client_size();
        ASSERT_TRUE(surface->resize(size));
        frame.assign(std::size_t{size.width} * size.height, 0);
        for (std::uint32_t y = 0; y < size.height; ++y) {
          for (std::uint32_t x = 0; x < size.width; ++x) frame[std::size_t{y} * size.width + x] = pattern(x, y);
        }
        const std::vector<std::uint32_t> short_frame(3, 0);
        EXPECT_FALSE(surface->present(short_frame)) << "a frame of the wrong size is refused";
        auto shown = surface->present(frame);
        ASSERT_TRUE(shown) << shown.error().display();
        presented = true;
        // Asks for an early wake-up so the AboutToWait check below gets to run.
        loop.wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
      }
      if (window_event->event.kind == WindowEvent::Kind::KeyPressed && window_event->event.escape) {
        escape_pressed = true;
        loop.exit();
      }
      return;
    }
    if (std::holds_alternative<platform::AboutToWait>(event) && presented && !on_screen) {
      // The X server shows the frame a little after it was presented: look again shortly.
      auto position = window->outer_position();
      ASSERT_TRUE(position);
      // Both the reported position and the screen pixels must match, since the X server may show
      // the window or its frame a little after present returns.
      if (*position == platform::PhysicalPosition{100, 120} &&
          read_screen(position->x, position->y, size.width, size.height) == frame) {
        on_screen = true;
        if (!can_press_keys) {
          loop.exit();
          return;
        }
        // The key is pressed from another thread, because run_program waits for xdotool to finish
        // while the loop must keep running to receive the key.
        presser = std::thread([] { run_program({"xdotool", "key", "Escape"}); });
      } else {
        loop.wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
      }
    }
  });
  if (presser.joinable()) presser.join();

  ASSERT_TRUE(window);
  // 40 × 30 logical pixels only equal 40 × 30 physical pixels at scale 1, which the suite's Xvfb
  // provides.
  EXPECT_EQ(size, (platform::PhysicalSize{40, 30})) << "40 x 30 logical pixels at a scale of 1";
  EXPECT_EQ(window->outer_size(), size) << "no frame around the popup";
  EXPECT_TRUE(on_screen) << "the presented frame was not found on the screen at (100, 120)";
  if (can_press_keys) {
    EXPECT_TRUE(escape_pressed);
  }
}

}  // namespace
}  // namespace nudgelet::testing
