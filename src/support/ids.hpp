#pragma once
// Random version-4 UUIDs from the OS random source, 36-character lower-case hyphenated.

#include <cstddef>
#include <functional>
#include <span>
#include <string>

#include "support/error.hpp"

namespace nudgelet::support {

Result<std::string> new_uuid_v4();

// The source of random bytes: fills the span or returns an error. Tests replace it to make the
// OS source fail; ScopedRandomSource restores the previous one.
using RandomSource = std::function<Status(std::span<std::byte>)>;
Status os_random_source(std::span<std::byte> out);

class ScopedRandomSource {
 public:
  explicit ScopedRandomSource(RandomSource source);
  ~ScopedRandomSource();
  ScopedRandomSource(const ScopedRandomSource&) = delete;
  ScopedRandomSource& operator=(const ScopedRandomSource&) = delete;

 private:
  RandomSource previous_;
};

}  // namespace nudgelet::support
