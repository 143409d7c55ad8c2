/*
 * Generates random version-4 UUID text from a swappable random source. The source defaults to the
 * OS generator. ScopedRandomSource replaces it for its lifetime and then restores the previous
 * one, and source_mutex guards each swap and each draw.
 */
#include "support/ids.hpp"

#include <array>
#include <mutex>
#include <utility>

#include "support/os_random.hpp"

namespace nudgelet::support {

namespace {
std::mutex source_mutex;
RandomSource& current_source() {
  // Initialized on first use with the OS source.
  static RandomSource source = os_random_source;
  return source;
}
}  // namespace

Status os_random_source(std::span<std::byte> out) {
  if (int code = fill_os_random(out.data(), out.size()); code != 0) {
    Error e = Error::from_errno(code);
    // Keeps the kind that errno maps to and prefixes the system's text.
    return fail(Error::os(code, e.kind(), "getrandom: " + e.message()));
  }
  return {};
}

ScopedRandomSource::ScopedRandomSource(RandomSource source) {
  std::lock_guard lock(source_mutex);
  // Scopes nest: they must end in reverse order for each destructor to restore the right source.
  previous_ = std::exchange(current_source(), std::move(source));
}

ScopedRandomSource::~ScopedRandomSource() {
  std::lock_guard lock(source_mutex);
  current_source() = std::move(previous_);
}

Result<std::string> new_uuid_v4() {
  std::array<std::byte, 16> b{};
  {
    std::lock_guard lock(source_mutex);
    if (auto status = current_source()(b); !status) return fail(status.error());
  }
  // These set the version nibble to 4 and the variant bits to 10. Example: 0xd7 in b[6] becomes
  // 0x47.
  b[6] = (b[6] & std::byte{0x0f}) | std::byte{0x40};
  b[8] = (b[8] & std::byte{0x3f}) | std::byte{0x80};
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 hex digits, 36 characters in
    // all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    auto v = std::to_integer<unsigned>(b[i]);
    out += digits[v >> 4];
    out += digits[v & 0x0f];
  }
  return out;
}

}  // namespace nudgelet::support
