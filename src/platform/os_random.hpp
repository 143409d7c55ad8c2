#pragma once
// The OS random source: fills the buffer, or returns the OS error code (0 on success).

#include <cstddef>

namespace nudgelet::platform {

int fill_os_random(void* buffer, std::size_t size);

}  // namespace nudgelet::platform
