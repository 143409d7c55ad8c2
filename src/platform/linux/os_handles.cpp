#include "platform/os_handles.hpp"

#include <fcntl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>

namespace nudgelet::platform {

support::Status keep_from_child_programs(std::intptr_t native) {
  // Close-on-exec is the only descriptor flag there is: set, not merged, it costs one call per
  // accepted connection rather than two.
  if (::fcntl(static_cast<int>(native), F_SETFD, FD_CLOEXEC) < 0) return support::fail(support::Error::from_errno(errno));
  return {};
}

std::optional<std::uint64_t> descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

namespace {

// The most any process may open (a hard limit of "unlimited" cannot be set as the soft one).
std::optional<rlim_t> system_descriptor_ceiling() {
  std::FILE* file = std::fopen("/proc/sys/fs/nr_open", "re");
  if (!file) return std::nullopt;
  unsigned long long value = 0;
  const bool read = std::fscanf(file, "%llu", &value) == 1;
  std::fclose(file);
  if (!read || value == 0) return std::nullopt;
  return static_cast<rlim_t>(value);
}

}  // namespace

support::Status raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return support::fail(support::Error::from_errno(errno));
  rlim_t wanted = limit.rlim_max;
  if (wanted == RLIM_INFINITY) {
    const auto ceiling = system_descriptor_ceiling();
    if (!ceiling) return {};
    wanted = *ceiling;
  }
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= wanted) return {};
  limit.rlim_cur = wanted;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return support::fail(support::Error::from_errno(errno));
  return {};
}

}  // namespace nudgelet::platform
