#include "platform/os_handles.hpp"

namespace nudgelet::platform {

// CreateProcessW is given the standard handles as its only inherited handles, so nothing else
// of this process reaches a child.
support::Status keep_from_child_programs(std::intptr_t) { return {}; }

// Windows sets no per-process limit on open sockets and handles; the connection caps alone
// bound them.
std::optional<std::uint64_t> descriptor_limit() { return std::nullopt; }
support::Status raise_descriptor_limit() { return {}; }

}  // namespace nudgelet::platform
