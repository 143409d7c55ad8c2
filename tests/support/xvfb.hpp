#pragma once
// An Xvfb server a test starts itself, so that synthesised input and test windows never reach
// the session's own display; and a PATH lookup for the programs such tests need.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace nudgelet::testing {

// The first executable `name` on PATH, or nothing.
inline std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t colon = dirs.find(':', start);
    const std::string candidate =
        dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

// Starts `program` with `args` (args[0] included) and this process's environment, its output
// discarded; its pid, or -1 when it could not be started.
inline pid_t spawn_silenced(const std::string& program, std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

// An Xvfb on a display number it picks itself (-displayfd), so parallel tests never collide.
// `screen` is the size of screen 0, as Xvfb takes it ("WIDTHxHEIGHTxDEPTH").
class XvfbServer {
 public:
  static std::optional<XvfbServer> start(std::string screen = "1024x768x24") {
    auto program = find_program("Xvfb");
    if (!program) return std::nullopt;
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    std::vector<std::string> args{*program, "-displayfd", std::to_string(fds[1]), "-screen", "0", std::move(screen),
                                  "-nolisten", "tcp", "-noreset"};
    const pid_t pid = spawn_silenced(*program, std::move(args));
    ::close(fds[1]);
    if (pid < 0) {
      ::close(fds[0]);
      return std::nullopt;
    }
    // Ready once it has written its display number; the end of the pipe means it gave up.
    std::string number;
    pollfd ready{fds[0], POLLIN, 0};
    char c = 0;
    while (::poll(&ready, 1, 10000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    if (number.empty()) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      return std::nullopt;
    }
    return XvfbServer(pid, ":" + number);
  }

  XvfbServer(XvfbServer&& other) noexcept : pid_(std::exchange(other.pid_, 0)), display_(std::move(other.display_)) {}
  XvfbServer& operator=(XvfbServer&& other) noexcept {
    if (this != &other) {
      stop();
      pid_ = std::exchange(other.pid_, 0);
      display_ = std::move(other.display_);
    }
    return *this;
  }
  ~XvfbServer() { stop(); }
  const std::string& display() const { return display_; }

 private:
  XvfbServer(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
  }
  pid_t pid_;
  std::string display_;
};

}  // namespace nudgelet::testing
