// The descriptor limit on Linux: raised at start from the soft limit to the hard one, and what the
// service reads of it. In a child process, so that this test process keeps its own limit.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "platform/os_handles.hpp"

namespace nudgelet::platform {
namespace {

TEST(DescriptorLimit, IsRaisedFromTheSoftLimitToTheHardOne) {
  rlimit current{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &current), 0);
  const rlim_t hard = current.rlim_max == RLIM_INFINITY ? 4096 : std::min<rlim_t>(current.rlim_max, 4096);
  if (hard <= 256) GTEST_SKIP() << "the hard limit leaves no room to lower the soft one";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit low{256, hard};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) ::_exit(10);
    if (descriptor_limit() != 256u) ::_exit(11);
    if (!raise_descriptor_limit()) ::_exit(12);
    if (descriptor_limit() != static_cast<std::uint64_t>(hard)) ::_exit(13);
    if (!raise_descriptor_limit()) ::_exit(14);  // once at the hard limit, nothing more to do
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 setrlimit, 11 read, 12 raise, 13 raised value, 14 second raise";
}

}  // namespace
}  // namespace nudgelet::platform
