#pragma once
// The command line a Windows program receives: the program name in double quotes, then each
// argument as the C runtime and CommandLineToArgvW read it back (quoted only when it holds
// blanks or quotes or is empty; backslashes doubled only before a quote).

#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace nudgelet::platform::win32 {

// Fails for a program name with a double quote and for texts with a NUL character, which no
// command line can carry.
support::Result<std::wstring> command_line(std::string_view program, const std::vector<std::string>& arguments);

}  // namespace nudgelet::platform::win32
