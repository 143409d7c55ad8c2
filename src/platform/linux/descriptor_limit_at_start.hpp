#pragma once
// The soft descriptor limit this process started with, which raise_descriptor_limit records
// before it raises it. Child programs get it back: one that uses select() counts on descriptors
// below FD_SETSIZE (1024), the usual desktop default.

#include <sys/resource.h>

#include <optional>

namespace nudgelet::platform::linux_backend {

// None when the limit was never raised (the child programs inherit it as it is).
std::optional<rlim_t> descriptor_limit_at_start();

}  // namespace nudgelet::platform::linux_backend
