#include "platform/linux/process_runner.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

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

class PosixProcessRunner final : public ProcessRunner {
 public:
  support::Result<ExitStatus> run(std::string_view program, const std::vector<std::string>& arguments) override {
    std::string name(program);
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(name.data());
    std::vector<std::string> copies(arguments);
    for (auto& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);

    // Standard handles, environment and working directory are inherited as they are; no other
    // descriptor is: a child that outlives its command (a file manager left running) must not
    // keep the listening sockets or a connection open.
    posix_spawn_file_actions_t actions;
    if (const int made = ::posix_spawn_file_actions_init(&actions); made != 0) {
      return support::fail(support::Error::from_errno(made));
    }
    int spawned = ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    pid_t pid = 0;
    if (spawned == 0) spawned = ::posix_spawnp(&pid, name.c_str(), &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return support::fail(support::Error::from_errno(spawned));

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return support::fail(support::Error::from_errno(errno));
    }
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
