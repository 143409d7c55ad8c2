#pragma once
// The test executable starts copies of itself to play a second process: a child started with
// "--nudgelet-child=<mode>" does that one thing and exits before any test runs.
//   exit:<n>   exits with the code n (decimal, or 0x and hex)
//   instance   tries the single-instance lock: exit 10 with the lock, 11 without, 12 on error
//   tls-start  starts the TLS stack as the program does; exit 1 if it read a configuration that
//              turns FIPS mode on, else 0
//   tls-start-reading-config  the same, but with OpenSSL's own start-up, which reads one

#include <string>
#include <vector>

namespace nudgelet::testing {

inline constexpr unsigned child_got_lock = 10;
inline constexpr unsigned child_lock_held_elsewhere = 11;
inline constexpr unsigned child_lock_error = 12;

// This executable's path, in UTF-8.
std::string self_path();
// The arguments that make a copy of this executable act as `mode`.
std::vector<std::string> child_arguments(const std::string& mode);

}  // namespace nudgelet::testing
