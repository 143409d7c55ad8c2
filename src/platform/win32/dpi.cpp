#include "platform/win32/dpi.hpp"

namespace nudgelet::platform::win32 {

namespace {

constexpr double default_dpi = 96.0;

template <class Function>
Function user32_function(const char* name) {
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  if (user32 == nullptr) return nullptr;
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(user32, name)));
}

// GetDpiForMonitor lives in shcore.dll (Windows 8.1 on); it stays loaded for the process.
using GetDpiForMonitorFunction = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
GetDpiForMonitorFunction get_dpi_for_monitor() {
  static const GetDpiForMonitorFunction function = [] {
    HMODULE shcore = LoadLibraryExW(L"shcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (shcore == nullptr) return GetDpiForMonitorFunction{nullptr};
    return reinterpret_cast<GetDpiForMonitorFunction>(reinterpret_cast<void*>(GetProcAddress(shcore, "GetDpiForMonitor")));
  }();
  return function;
}

double system_scale() {
  HDC screen = GetDC(nullptr);
  if (screen == nullptr) return 1.0;
  const int dpi = GetDeviceCaps(screen, LOGPIXELSX);
  ReleaseDC(nullptr, screen);
  return dpi > 0 ? dpi / default_dpi : 1.0;
}

}  // namespace

void enable_per_monitor_dpi_awareness() {
  using SetContext = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
  if (auto set_context = user32_function<SetContext>("SetProcessDpiAwarenessContext")) {
    if (set_context(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2) || set_context(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE)) {
      return;
    }
  }
  using SetAware = BOOL(WINAPI*)();
  if (auto set_aware = user32_function<SetAware>("SetProcessDPIAware")) set_aware();
}

double monitor_scale(HMONITOR monitor) {
  if (auto get_dpi = get_dpi_for_monitor()) {
    UINT x = 0, y = 0;
    constexpr int effective_dpi = 0;  // MDT_EFFECTIVE_DPI
    if (SUCCEEDED(get_dpi(monitor, effective_dpi, &x, &y)) && x > 0) return x / default_dpi;
  }
  return system_scale();
}

double window_scale(HWND window) {
  using GetDpiForWindow = UINT(WINAPI*)(HWND);
  if (auto get_dpi = user32_function<GetDpiForWindow>("GetDpiForWindow")) {
    const UINT dpi = get_dpi(window);
    if (dpi > 0) return dpi / default_dpi;
  }
  return system_scale();
}

}  // namespace nudgelet::platform::win32
