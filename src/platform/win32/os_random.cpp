/*
 * Fills a buffer from the system-preferred random generator. Returns 0 when done, or the first
 * failing NTSTATUS.
 */
#include "support/os_random.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <cstdint>

namespace nudgelet::support {

int fill_os_random(void* buffer, std::size_t size) {
  auto* out = static_cast<std::uint8_t*>(buffer);
  while (size > 0) {
    // Each call takes at most 0x7fffffff bytes, so larger sizes loop.
    ULONG chunk = size > 0x7fffffff ? 0x7fffffff : static_cast<ULONG>(size);
    NTSTATUS status = BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    // A negative NTSTATUS marks an error.
    if (status < 0) return static_cast<int>(status);
    out += chunk;
    size -= chunk;
  }
  return 0;
}

}  // namespace nudgelet::support
