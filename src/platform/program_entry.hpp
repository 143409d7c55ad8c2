#pragma once
// The OS's entry point lives in the platform layer (platform/<os>/entry.cpp: main, or wmain on
// Windows), which turns the command line into UTF-8 texts and hands them to the program's own
// entry, defined by the executable.

#include <string>
#include <vector>

namespace nudgelet::platform {

// Every argument as UTF-8, the program's own path first; does not return.
[[noreturn]] void program_entry(const std::vector<std::string>& args);

}  // namespace nudgelet::platform
