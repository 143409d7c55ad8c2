#pragma once
// Descriptors of this process and the programs it starts.

#include <cstdint>
#include <optional>

#include "support/error.hpp"

namespace nudgelet::platform {

// Keeps a socket or file that this process opened out of the programs it starts later (the
// close-on-exec flag of a POSIX descriptor). `native` is the descriptor, or a Windows SOCKET or
// HANDLE, whose child processes get an explicit list of handles and need nothing here.
support::Status keep_from_child_programs(std::intptr_t native);

// How many descriptors this process may have open at once (its soft limit); nothing where the
// system sets no such limit per process (Windows).
std::optional<std::uint64_t> descriptor_limit();

// Raises the soft descriptor limit to the hard one, so that the usual desktop default of 1024
// does not bound the connections the companion can serve; the program entry calls it at start.
// Nothing to do where there is no such limit (Windows).
support::Status raise_descriptor_limit();

}  // namespace nudgelet::platform
