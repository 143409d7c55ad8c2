#pragma once
// The OS random source: fills the buffer, or returns the OS error code (0 on success). The one OS
// call below the platform layer, since UUIDs are made everywhere; each OS defines it in
// platform/<os>/os_random.cpp.

#include <cstddef>

namespace nudgelet::support {

int fill_os_random(void* buffer, std::size_t size);

}  // namespace nudgelet::support
