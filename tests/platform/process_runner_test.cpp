#include "platform/linux/process_runner.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/os_handles.hpp"

namespace nudgelet::platform::linux_backend {
namespace {

using Kind = ExitStatus::Kind;

TEST(PosixProcessRunner, ReportsHowTheChildEnded) {
  auto runner = make_process_runner();
  EXPECT_EQ(runner->run("sh", {"-c", "exit 0"}), (ExitStatus{Kind::Code, 0}));
  EXPECT_EQ(runner->run("sh", {"-c", "exit 3"}), (ExitStatus{Kind::Code, 3}));
  // Each argument arrives as one argument, blanks included.
  EXPECT_EQ(runner->run("sh", {"-c", "[ \"$1\" = 'a b' ] && exit 7", "sh", "a b"}), (ExitStatus{Kind::Code, 7}));
  EXPECT_EQ(runner->run("sh", {"-c", "kill -TERM $$"}), (ExitStatus{Kind::Signal, 15}));
}

TEST(PosixProcessRunner, ChildGetsOnlyTheStandardHandles) {
  auto runner = make_process_runner();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // inheritable, as a socket the toolkit or a library opened might be
  const std::string check = "[ ! -e /proc/self/fd/" +
                            std::to_string(fds[0]) + " ] && [ ! -e /proc/self/fd/" + std::to_string(fds[1]) + " ]";
  EXPECT_EQ(runner->run("sh", {"-c", check}), (ExitStatus{Kind::Code, 0}));
  ::close(fds[0]);
  ::close(fds[1]);
}

// The program raises its soft descriptor limit at start; a child program, which may use select()
// and so count on descriptors below 1024, starts with the limit the program started with. In a
// child process, so that this test process keeps its own limit.
TEST(PosixProcessRunner, ChildStartsWithTheDescriptorLimitTheProgramStartedWith) {
  rlimit current{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &current), 0);
  const rlim_t hard = current.rlim_max == RLIM_INFINITY ? 4096 : std::min<rlim_t>(current.rlim_max, 4096);
  if (hard <= 512) GTEST_SKIP() << "the hard limit leaves no room to lower the soft one";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit low{512, hard};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) ::_exit(10);
    if (!raise_descriptor_limit() || descriptor_limit() != static_cast<std::uint64_t>(hard)) ::_exit(11);
    const auto ran = make_process_runner()->run("sh", {"-c", "[ \"$(ulimit -Sn)\" = 512 ] && [ \"$(ulimit -Hn)\" = " +
                                                             std::to_string(hard) + " ]"});
    if (!ran) ::_exit(12);
    if (!ran->success()) ::_exit(13);
    if (descriptor_limit() != static_cast<std::uint64_t>(hard)) ::_exit(14);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 setrlimit, 11 raise, 12 start, 13 the child's limits, 14 this process's limit";
}

TEST(PosixProcessRunner, ProgramThatCannotStartIsAnOsError) {
  auto runner = make_process_runner();
  auto ran = runner->run("nudgelet-no-such-program", {});
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().os_code(), ENOENT);

  char path[] = "/tmp/nudgelet-not-executable-XXXXXX";  // a file without execute permission
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ran = runner->run(path, {});
  ::unlink(path);
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().os_code(), EACCES);
}

TEST(PosixProcessRunner, PowerProgramsAreSystemdCommands) {
  auto runner = make_process_runner();
  EXPECT_EQ(runner->power_program(PowerAction::Sleep), (ProgramInvocation{"systemctl", {"suspend"}}));
  EXPECT_EQ(runner->power_program(PowerAction::Restart), (ProgramInvocation{"systemctl", {"reboot"}}));
  EXPECT_EQ(runner->power_program(PowerAction::Shutdown), (ProgramInvocation{"systemctl", {"poweroff"}}));
  EXPECT_EQ(runner->power_program(PowerAction::Lock).program, "loginctl");
  EXPECT_EQ(runner->power_program(PowerAction::Lock).arguments.at(0), "lock-session");
  EXPECT_EQ(runner->power_program(PowerAction::Logoff).arguments.at(0), "terminate-session");
}

}  // namespace
}  // namespace nudgelet::platform::linux_backend
