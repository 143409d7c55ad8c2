#pragma once
// Display scale on Windows. The desktop shell works in physical pixels, so the process asks for
// per-monitor DPI awareness before it creates a window; the functions for it come from newer
// Windows versions and are looked up at run time (older systems: scale 1).

#include <windows.h>

namespace nudgelet::platform::win32 {

void enable_per_monitor_dpi_awareness();
// Display scale factors: DPI / 96.
double monitor_scale(HMONITOR monitor);
double window_scale(HWND window);

}  // namespace nudgelet::platform::win32
