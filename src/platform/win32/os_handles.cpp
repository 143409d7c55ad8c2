#include "platform/os_handles.hpp"

namespace nudgelet::platform {

// CreateProcessW is given the standard handles as its only inherited handles, so nothing else
// of this process reaches a child.
support::Status keep_from_child_programs(std::intptr_t) { return {}; }

}  // namespace nudgelet::platform
