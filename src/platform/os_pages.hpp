#pragma once
// Memory in whole pages of its own, for a large buffer that a connection keeps while it idles:
// its pages become resident only once written, and can be given back to the system while the
// buffer stays mapped. Where the program does not use this (Windows), `own_pages_available` is
// false and the rest is never called.

#include <cstddef>

namespace nudgelet::platform {

bool own_pages_available();
// `size` bytes, zeroed, on pages of their own; nullptr when the system refuses.
void* map_zeroed_pages(std::size_t size);
void unmap_pages(void* data, std::size_t size);
// The pages read as zeros from now on and are no longer resident.
void discard_pages(void* data, std::size_t size);

}  // namespace nudgelet::platform
