/*
 * Hands out anonymous, private, zero-filled memory mappings and releases or empties them. Every
 * size is rounded up to whole pages.
 */
#include "platform/os_pages.hpp"

#include <sys/mman.h>
#include <unistd.h>

namespace nudgelet::platform {

namespace {

std::size_t page_size() {
  static const std::size_t size = [] {
    const long reported = sysconf(_SC_PAGESIZE);
    return reported > 0 ? static_cast<std::size_t>(reported) : std::size_t{4096};
  }();
  return size;
}

// With 4096-byte pages, 5000 rounds to 8192, 4096 stays 4096, and 0 stays 0.
std::size_t whole_pages(std::size_t size) { return (size + page_size() - 1) / page_size() * page_size(); }

}  // namespace

bool own_pages_available() { return true; }

void* map_zeroed_pages(std::size_t size) {
  void* data = mmap(nullptr, whole_pages(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return data == MAP_FAILED ? nullptr : data;
}

void unmap_pages(void* data, std::size_t size) { munmap(data, whole_pages(size)); }

// For private anonymous pages, MADV_DONTNEED drops the contents, which read back as zeros when
// next touched.
void discard_pages(void* data, std::size_t size) { madvise(data, whole_pages(size), MADV_DONTNEED); }

}  // namespace nudgelet::platform
