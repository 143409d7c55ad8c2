#include "platform/os_pages.hpp"

namespace nudgelet::platform {

// The general allocator serves every block on Windows: nothing is given back there.
bool own_pages_available() { return false; }
void* map_zeroed_pages(std::size_t) { return nullptr; }
void unmap_pages(void*, std::size_t) {}
void discard_pages(void*, std::size_t) {}

}  // namespace nudgelet::platform
