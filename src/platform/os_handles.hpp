#pragma once
// Descriptors of this process and the programs it starts.

#include <cstdint>

#include "support/error.hpp"

namespace nudgelet::platform {

// Keeps a socket or file that this process opened out of the programs it starts later (the
// close-on-exec flag of a POSIX descriptor). `native` is the descriptor, or a Windows SOCKET or
// HANDLE, whose child processes get an explicit list of handles and need nothing here.
support::Status keep_from_child_programs(std::intptr_t native);

}  // namespace nudgelet::platform
