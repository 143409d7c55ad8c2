/*
 * Tests the POSIX process runner against real `sh` children. It checks exit codes and signals,
 * intact arguments, descriptors the child must not inherit, and the OS errors for programs that
 * cannot start. It also checks the fixed systemd commands behind each power action.
 */
#include "platform/linux/process_runner.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace nudgelet::platform::linux_backend {
namespace {

using Kind = ExitStatus::Kind;

TEST(PosixProcessRunner, ReportsHowTheChildEnded) {
  auto runner = make_process_runner();
  EXPECT_EQ(runner->run("sh", {"-c", "exit 0"}), (ExitStatus{Kind::Code, 0}));
  EXPECT_EQ(runner->run("sh", {"-c", "exit 3"}), (ExitStatus{Kind::Code, 3}));
  // Each argument arrives as one argument, blanks included.
  EXPECT_EQ(runner->run("sh", {"-c", "[ \"$1\" = 'a b' ] && exit 7", "sh", "a b"}), (ExitStatus{Kind::Code, 7}));
  // The shell sends SIGTERM to itself (`$$`), so the result is a Signal kind carrying signal
  // number 15 rather than an exit code.
  EXPECT_EQ(runner->run("sh", {"-c", "kill -TERM $$"}), (ExitStatus{Kind::Signal, 15}));
}

TEST(PosixProcessRunner, ChildGetsOnlyTheStandardHandles) {
  auto runner = make_process_runner();
  int fds[2];
  // A pipe made without O_CLOEXEC would stay open across a plain fork and exec.
  ASSERT_EQ(::pipe(fds), 0);  // inheritable, as a socket the toolkit or a library opened might be
  // `/proc/self/fd/N` exists in the child only while descriptor N is open there, so the script
  // exits 0 only if neither pipe end reached it.
  const std::string check = "[ ! -e /proc/self/fd/" +
                            std::to_string(fds[0]) + " ] && [ ! -e /proc/self/fd/" + std::to_string(fds[1]) + " ]";
  EXPECT_EQ(runner->run("sh", {"-c", check}), (ExitStatus{Kind::Code, 0}));
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(PosixProcessRunner, ProgramThatCannotStartIsAnOsError) {
  auto runner = make_process_runner();
  // Found nowhere on the search path, so starting it fails with ENOENT and no ExitStatus is
  // produced.
  auto ran = runner->run("nudgelet-no-such-program", {});
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().os_code(), ENOENT);

  // mkstemp creates the file with mode 0600, so executing it fails with EACCES.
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
