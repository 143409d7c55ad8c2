#pragma once
// Windows error codes as error values, and UTF-8 <-> UTF-16 for the wide API.

#include <windows.h>

#include <string>
#include <string_view>

#include "support/error.hpp"

namespace nudgelet::platform::win32 {

// The system's message for `code` (trailing line end removed), with the matching kind.
support::Error windows_error(DWORD code);
support::Error last_error();

// Invalid UTF-8 sequences become U+FFFD.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);

}  // namespace nudgelet::platform::win32
