#pragma once
// The Qt desktop backend under an Xvfb server the test suite starts itself: DISPLAY points at it
// only inside this process, and only while the suite runs. One shell (and so one toolkit
// application) serves the whole suite; each test runs its own event loop on it, bounded by a
// watchdog so that a broken loop fails the test instead of hanging it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "platform/linux/desktop_backend.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace nudgelet::testing {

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

// Runs a program with this process's environment (so with the suite's DISPLAY), output discarded;
// its exit status, or -1 when it could not be started.
inline int run_program(const std::vector<std::string>& args) {
  auto program = find_program(args.at(0));
  if (!program) return -1;
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program->c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An Xvfb on a display number it picks itself (-displayfd), so parallel tests never collide.
class XvfbServer {
 public:
  static std::optional<XvfbServer> start() {
    auto program = find_program("Xvfb");
    if (!program) return std::nullopt;
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    std::vector<std::string> args{*program, "-displayfd", std::to_string(fds[1]), "-screen", "0", "1024x768x24",
                                  "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, program->c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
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
  XvfbServer& operator=(XvfbServer&&) = delete;
  ~XvfbServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  XvfbServer(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
  pid_t pid_;
  std::string display_;
};

class QtDesktopTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    if (!platform::linux_backend::desktop_available()) return;
    server_ = new std::optional<XvfbServer>(XvfbServer::start());
    if (!*server_) return;
    runtime_dir_ = new TempDir();
    display_env_ = new ScopedEnv("DISPLAY", (*server_)->display());
    runtime_env_ = new ScopedEnv("XDG_RUNTIME_DIR", runtime_dir_->path().string());
    // No session bus: the toolkit stays on the X server the suite started.
    bus_env_ = new ScopedEnv("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    shell_ = platform::linux_backend::make_desktop_shell().release();
  }

  static void TearDownTestSuite() {
    delete shell_;  // the toolkit application goes before its display
    shell_ = nullptr;
    delete bus_env_;
    delete runtime_env_;
    delete display_env_;
    delete runtime_dir_;
    delete server_;
    bus_env_ = runtime_env_ = display_env_ = nullptr;
    runtime_dir_ = nullptr;
    server_ = nullptr;
  }

 protected:
  void SetUp() override {
    if (!platform::linux_backend::desktop_available()) GTEST_SKIP() << "built without the desktop";
    if (server_ == nullptr || !*server_) GTEST_SKIP() << "Xvfb is not installed or did not start";
  }

  platform::DesktopShell& shell() { return *shell_; }

  // Runs a new loop with `handler` until it exits. A watchdog thread posts a click after `limit`;
  // the loop then ends and the test fails.
  void run_loop(const platform::LoopHandler& handler, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto loop = shell().create_event_loop();
    ASSERT_TRUE(loop) << loop.error().display();
    proxy_ = (*loop)->proxy();
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::thread watchdog([&, proxy = proxy_] {
      std::unique_lock lock(mutex);
      if (!done.wait_for(lock, limit, [&] { return finished; })) proxy->send(platform::MenuClick{std::string(watchdog_id)});
    });
    bool timed_out = false;
    auto ran = (*loop)->run([&](platform::ActiveLoop& active, const platform::LoopEvent& event) {
      if (const auto* click = std::get_if<platform::MenuClick>(&event); click && click->id == watchdog_id) {
        timed_out = true;
        active.exit();
        return;
      }
      handler(active, event);
    });
    {
      std::lock_guard lock(mutex);
      finished = true;
    }
    done.notify_all();
    watchdog.join();
    ASSERT_TRUE(ran) << ran.error().display();
    EXPECT_FALSE(timed_out) << "the loop did not finish in time";
  }

  static constexpr std::string_view watchdog_id = "watchdog";

  std::shared_ptr<platform::EventLoopProxy> proxy_;

 private:
  static inline std::optional<XvfbServer>* server_ = nullptr;
  static inline TempDir* runtime_dir_ = nullptr;
  static inline ScopedEnv* display_env_ = nullptr;
  static inline ScopedEnv* runtime_env_ = nullptr;
  static inline ScopedEnv* bus_env_ = nullptr;
  static inline platform::DesktopShell* shell_ = nullptr;
};

}  // namespace nudgelet::testing
