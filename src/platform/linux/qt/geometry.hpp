#pragma once
// Qt places windows in device-independent pixels; the shell speaks physical pixels. Qt keeps
// each screen's top-left corner at its physical position and scales distances within the screen
// by its device pixel ratio; these helpers apply the same rule.

#include <QPoint>
#include <QRect>
#include <QScreen>
#include <QSize>

#include <vector>

#include "platform/desktop_shell.hpp"

namespace nudgelet::platform::linux_backend::qt {

PhysicalPosition to_physical(QPoint logical, const QScreen* screen);

// A size in device-independent pixels times the ratio, rounded to whole pixels.
PhysicalSize to_physical(QSize logical, double ratio);
// The device-independent size that covers a physical one (rounded up).
QSize to_logical(PhysicalSize physical, double ratio);

// Every screen, in Qt's order, in physical pixels; `whole_screen` is the X screen's size.
std::vector<Monitor> list_monitors(PhysicalSize whole_screen);

}  // namespace nudgelet::platform::linux_backend::qt
