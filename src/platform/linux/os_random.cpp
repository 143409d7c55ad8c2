/*
 * Fills a buffer from getrandom, looping over short reads and signal interruptions. It returns 0
 * on success, or the errno of the first other failure.
 */
#include "support/os_random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

namespace nudgelet::support {

int fill_os_random(void* buffer, std::size_t size) {
  auto* out = static_cast<std::uint8_t*>(buffer);
  while (size > 0) {
    ssize_t got = getrandom(out, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    out += got;
    size -= static_cast<std::size_t>(got);
  }
  return 0;
}

}  // namespace nudgelet::support
