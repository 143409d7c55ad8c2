#pragma once
// The display text of an OS error as this platform words it, for tests that check the error a
// failed system call gives: strerror's text of the POSIX code, or the text Windows' FormatMessage
// has for its code (Wine has none for socket codes: the fallback "OS Error N" then).

#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <cstring>
#endif

namespace nudgelet::testing {

inline std::string os_error_text([[maybe_unused]] int posix_code, [[maybe_unused]] unsigned long windows_code) {
#ifdef _WIN32
  char* buffer = nullptr;
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, windows_code, 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
  std::string text = n ? std::string(buffer, n) : std::string();
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) text = "OS Error " + std::to_string(windows_code);
  return text + " (os error " + std::to_string(windows_code) + ")";
#else
  return std::string(std::strerror(posix_code)) + " (os error " + std::to_string(posix_code) + ")";
#endif
}

// The two socket errors the service tests meet.
inline std::string address_in_use_text() { return os_error_text(98, 10048); }     // EADDRINUSE, WSAEADDRINUSE
inline std::string message_too_long_text() { return os_error_text(90, 10040); }  // EMSGSIZE, WSAEMSGSIZE

}  // namespace nudgelet::testing
