#include "platform/os_handles.hpp"

#include <fcntl.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "platform/linux/descriptor_limit_at_start.hpp"

namespace nudgelet::platform {

namespace {

// Written once, when the limit is first raised (at start, before other threads run), and read
// by every child program's start.
std::atomic<bool> limit_raised{false};
std::atomic<rlim_t> soft_limit_at_start{0};

}  // namespace

std::optional<rlim_t> linux_backend::descriptor_limit_at_start() {
  if (!limit_raised.load(std::memory_order_acquire)) return std::nullopt;
  return soft_limit_at_start.load(std::memory_order_relaxed);
}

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
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = wanted;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return support::fail(support::Error::from_errno(errno));
  if (!limit_raised.load(std::memory_order_relaxed)) {
    soft_limit_at_start.store(before, std::memory_order_relaxed);
    limit_raised.store(true, std::memory_order_release);
  }
  return {};
}

}  // namespace nudgelet::platform
