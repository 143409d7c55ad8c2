#include "platform/linux/process_runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include "platform/linux/descriptor_limit_at_start.hpp"
#include "platform/linux/file_descriptor.hpp"

extern char** environ;

namespace nudgelet::platform::linux_backend {

namespace {

// The session the program runs in, for the loginctl commands that act on one.
std::vector<std::string> session_arguments(std::string verb) {
  std::vector<std::string> arguments{std::move(verb)};
  const char* session = std::getenv("XDG_SESSION_ID");
  if (session != nullptr && *session != '\0') arguments.emplace_back(session);
  return arguments;
}

// The paths the system's search for executables tries for `name`, in order: the name itself when
// it holds a slash, else the name in each folder of PATH (an empty entry is the working folder).
std::vector<std::string> executable_candidates(const std::string& name) {
  if (name.find('/') != std::string::npos) return {name};
  const char* path = std::getenv("PATH");
  const std::string folders = path != nullptr ? path : "/bin:/usr/bin";  // the C library's default
  std::vector<std::string> out;
  for (std::size_t start = 0;;) {
    const std::size_t end = folders.find(':', start);
    const std::string folder = folders.substr(start, end == std::string::npos ? std::string::npos : end - start);
    out.push_back(folder.empty() ? name : folder + "/" + name);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Everything the child does between fork and exec, prepared in the parent: the child may only
// make async-signal-safe calls (no allocation), since another thread may have held a lock at the
// fork.
struct ChildStart {
  std::vector<std::string> candidates;
  std::vector<char*> argv;
  std::optional<rlimit> descriptor_limit;  // to give back, where the program raised its own
  unsigned descriptor_ceiling;              // above every descriptor the parent may hold
  sigset_t signal_mask;                    // the parent's, which the child runs with
  int report_fd;                           // where the child writes the errno of a failed exec
};

// No descriptor but the standard handles reaches the program: a child that outlives its command
// (a file manager left running) must not keep the listening sockets or a connection open. Marked
// close-on-exec rather than closed, so that the report descriptor stays open until the exec.
void keep_only_standard_handles(const ChildStart& start) {
  constexpr unsigned first = STDERR_FILENO + 1;
  if (::close_range(first, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11 have no such flag: every other descriptor is closed now. (The report
  // descriptor is a standard one's number where this process was started without that handle.)
  const auto keep = static_cast<unsigned>(start.report_fd);
  if (keep < first) {
    if (::close_range(first, ~0U, 0) == 0) return;
  } else if ((keep == first || ::close_range(first, keep - 1, 0) == 0) && ::close_range(keep + 1, ~0U, 0) == 0) {
    return;
  }
  for (unsigned fd = first; fd < start.descriptor_ceiling; ++fd) {
    if (fd != keep) ::close(static_cast<int>(fd));
  }
}

[[noreturn]] void start_child(const ChildStart& start) {
  // Handlers are the parent's code: none may run in the child, and exec would reset them anyway.
  // Ignored signals stay ignored, as they would across exec.
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0) continue;
    if (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN) continue;
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigaction(signal, &fallback, nullptr);
  }
  ::sigprocmask(SIG_SETMASK, &start.signal_mask, nullptr);
  // Lowering the soft limit below the hard one cannot be refused; should it be, the child runs
  // with the raised limit rather than not at all.
  if (start.descriptor_limit) ::setrlimit(RLIMIT_NOFILE, &*start.descriptor_limit);
  keep_only_standard_handles(start);
  int error = ENOENT;
  bool denied = false;
  for (const std::string& candidate : start.candidates) {
    ::execve(candidate.c_str(), start.argv.data(), environ);
    error = errno;
    if (error == EACCES) {
      denied = true;
    } else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV && error != ETIMEDOUT) {
      break;  // the program is there but cannot run: the search ends, as the system's does
    }
  }
  if (denied && (error == ENOENT || error == ENOTDIR)) error = EACCES;
  while (::write(start.report_fd, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

class PosixProcessRunner final : public ProcessRunner {
 public:
  support::Result<ExitStatus> run(std::string_view program, const std::vector<std::string>& arguments) override {
    std::string name(program);
    std::vector<std::string> copies(arguments);
    ChildStart start{.candidates = executable_candidates(name), .argv = {}, .descriptor_limit = std::nullopt,
                     .descriptor_ceiling = 1024, .signal_mask = {}, .report_fd = -1};
    start.argv.reserve(arguments.size() + 2);
    start.argv.push_back(name.data());
    for (auto& argument : copies) start.argv.push_back(argument.data());
    start.argv.push_back(nullptr);
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
      start.descriptor_ceiling = static_cast<unsigned>(std::min<rlim_t>(limit.rlim_cur, INT_MAX));
      if (const auto soft = descriptor_limit_at_start()) start.descriptor_limit = rlimit{*soft, limit.rlim_max};
    }

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return support::fail(support::Error::from_errno(errno));
    FileDescriptor report_read(report[0]);
    std::optional<FileDescriptor> report_write(std::in_place, report[1]);
    start.report_fd = report[1];

    // No signal is taken between fork and exec in the child (where a handler would be the
    // parent's code) nor in this thread meanwhile.
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &start.signal_mask);
    const pid_t pid = ::fork();
    if (pid == 0) start_child(start);
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &start.signal_mask, nullptr);
    if (pid < 0) return support::fail(support::Error::from_errno(fork_error));
    report_write.reset();

    // The report descriptor closes at the exec: no bytes mean the program runs.
    int exec_error = 0;
    ssize_t got = 0;
    do {
      got = ::read(report_read.get(), &exec_error, sizeof exec_error);
    } while (got < 0 && errno == EINTR);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return support::fail(support::Error::from_errno(errno));
    }
    if (got == sizeof exec_error) return support::fail(support::Error::from_errno(exec_error));
    if (WIFSIGNALED(status)) return ExitStatus{ExitStatus::Kind::Signal, static_cast<std::uint32_t>(WTERMSIG(status))};
    return ExitStatus{ExitStatus::Kind::Code, static_cast<std::uint32_t>(WEXITSTATUS(status))};
  }

  ProgramInvocation power_program(PowerAction action) const override {
    switch (action) {
      case PowerAction::Sleep:
        return {"systemctl", {"suspend"}};
      case PowerAction::Restart:
        return {"systemctl", {"reboot"}};
      case PowerAction::Shutdown:
        return {"systemctl", {"poweroff"}};
      case PowerAction::Lock:
        return {"loginctl", session_arguments("lock-session")};
      case PowerAction::Logoff:
        return {"loginctl", session_arguments("terminate-session")};
    }
    return {"loginctl", session_arguments("lock-session")};
  }
};

}  // namespace

std::unique_ptr<ProcessRunner> make_process_runner() { return std::make_unique<PosixProcessRunner>(); }

}  // namespace nudgelet::platform::linux_backend
