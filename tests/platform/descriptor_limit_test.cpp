// The descriptor limit on Linux: raised at start from the soft limit to the hard one, what the
// service reads of it, and what child programs get. In a child process, so that this test process
// keeps its own limit.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include "platform/linux/process_runner.hpp"
#include "platform/os_handles.hpp"

namespace nudgelet::platform {
namespace {

// The hard limit the child processes below run under: this process's, at most 4096.
rlim_t test_hard_limit() {
  rlimit current{};
  if (::getrlimit(RLIMIT_NOFILE, &current) != 0) return 0;
  return current.rlim_max == RLIM_INFINITY ? 4096 : std::min<rlim_t>(current.rlim_max, 4096);
}

// The exit code of `body`, run in a child process that starts with the limits `soft` and `hard`
// (10 when they cannot be set); none when it did not exit.
std::optional<int> exit_code_with_limits(rlim_t soft, rlim_t hard, const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    const rlimit low{soft, hard};
    ::_exit(::setrlimit(RLIMIT_NOFILE, &low) != 0 ? 10 : body());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

TEST(DescriptorLimit, IsRaisedFromTheSoftLimitToTheHardOne) {
  const rlim_t hard = test_hard_limit();
  if (hard <= 256) GTEST_SKIP() << "the hard limit leaves no room to lower the soft one";
  const auto code = exit_code_with_limits(256, hard, [hard] {
    if (descriptor_limit() != 256u) return 11;
    if (!raise_descriptor_limit()) return 12;
    if (descriptor_limit() != static_cast<std::uint64_t>(hard)) return 13;
    if (!raise_descriptor_limit()) return 14;  // once at the hard limit, nothing more to do
    return 0;
  });
  EXPECT_EQ(code, 0) << "10 setrlimit, 11 read, 12 raise, 13 raised value, 14 second raise";
}

// A child program, which may use select() and so count on descriptors below 1024, starts with the
// limit the program started with, while the program keeps its raised one.
TEST(DescriptorLimit, ChildProgramsStartWithTheLimitTheProgramStartedWith) {
  const rlim_t hard = test_hard_limit();
  if (hard <= 512) GTEST_SKIP() << "the hard limit leaves no room to lower the soft one";
  const auto code = exit_code_with_limits(512, hard, [hard] {
    if (!raise_descriptor_limit() || descriptor_limit() != static_cast<std::uint64_t>(hard)) return 11;
    const std::string check = "[ \"$(ulimit -Sn)\" = 512 ] && [ \"$(ulimit -Hn)\" = " + std::to_string(hard) + " ]";
    const auto ran = linux_backend::make_process_runner()->run("sh", {"-c", check});
    if (!ran) return 12;
    if (!ran->success()) return 13;
    if (descriptor_limit() != static_cast<std::uint64_t>(hard)) return 14;
    return 0;
  });
  EXPECT_EQ(code, 0) << "10 setrlimit, 11 raise, 12 start, 13 the child's limits, 14 this process's limit";
}

}  // namespace
}  // namespace nudgelet::platform
