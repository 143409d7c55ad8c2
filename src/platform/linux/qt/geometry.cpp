/*
 * Converts between Qt's device-independent coordinates and physical pixels, keeping each screen's
 * origin fixed and scaling offsets within the screen by that screen's ratio. It also builds the
 * monitor list from Qt's screens. Results are clamped into integer range, so extreme or invalid
 * values never overflow a cast.
 */
#include "platform/linux/qt/geometry.hpp"

#include <QGuiApplication>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace nudgelet::platform::linux_backend::qt {

namespace {

std::int32_t saturate(double value) {
  // NaN has no rounded value, so it maps to 0. Other values are rounded to nearest and clamped, so
  // 3e10 becomes INT32_MAX.
  if (std::isnan(value)) return 0;
  constexpr double low = std::numeric_limits<std::int32_t>::min();
  constexpr double high = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::clamp(std::round(value), low, high));
}

std::uint32_t to_pixels(double value) {
  // Written as !(value > 0) so that NaN, zero and negative values all give 0.
  if (!(value > 0)) return 0;
  constexpr double high = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(std::min(std::round(value), high));
}

double ratio_of(const QScreen* screen) { return screen ? screen->devicePixelRatio() : 1.0; }

QRect physical_area(const QScreen* screen) {
  const QRect logical = screen->geometry();
  const PhysicalSize size = to_physical(logical.size(), ratio_of(screen));
  return QRect(logical.topLeft(), QSize(static_cast<int>(std::min<std::uint32_t>(size.width, INT32_MAX)),
                                        static_cast<int>(std::min<std::uint32_t>(size.height, INT32_MAX))));
}

}  // namespace

PhysicalPosition to_physical(QPoint logical, const QScreen* screen) {
  const QPoint origin = screen ? screen->geometry().topLeft() : QPoint();
  const double ratio = ratio_of(screen);
  // Example: on a screen whose origin is at x 1920 with ratio 2, logical x 2020 lies 100 past the
  // origin and becomes 1920 + 200 = 2120.
  return PhysicalPosition{saturate(origin.x() + (logical.x() - origin.x()) * ratio),
                          saturate(origin.y() + (logical.y() - origin.y()) * ratio)};
}

PhysicalSize to_physical(QSize logical, double ratio) {
  return PhysicalSize{to_pixels(logical.width() * ratio), to_pixels(logical.height() * ratio)};
}

QSize to_logical(PhysicalSize physical, double ratio) {
  const auto side = [ratio](std::uint32_t pixels) {
    // Rounding up makes the logical size cover every physical pixel: 101 pixels at ratio 2 gives
    // 51, not 50.
    return static_cast<int>(std::min(std::ceil(pixels / ratio), double{INT32_MAX}));
  };
  return QSize(side(physical.width), side(physical.height));
}

std::vector<Monitor> list_monitors(PhysicalSize whole_screen) {
  std::vector<Monitor> monitors;
  const QList<QScreen*> screens = QGuiApplication::screens();
  for (QScreen* screen : screens) {
    const QRect area = physical_area(screen);
    PhysicalSize size{static_cast<std::uint32_t>(area.width()), static_cast<std::uint32_t>(area.height())};
    // The scaled size of a lone screen may be a pixel off the X screen it is; take the exact one.
    const auto near = [](std::uint32_t a, std::uint32_t b) { return (a > b ? a - b : b - a) <= 1; };
    // Example: a lone screen at 0,0 that scales to 1919x1080 on a 1920x1080 X screen is reported
    // as 1920x1080.
    if (screens.size() == 1 && area.topLeft() == QPoint(0, 0) && near(size.width, whole_screen.width) &&
        near(size.height, whole_screen.height)) {
      size = whole_screen;
    }
    monitors.push_back(Monitor{PhysicalPosition{area.x(), area.y()}, size});
  }
  return monitors;
}

}  // namespace nudgelet::platform::linux_backend::qt
