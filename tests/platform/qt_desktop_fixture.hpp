#pragma once
// The Qt desktop backend under an Xvfb server the test suite starts itself: DISPLAY points at it
// only inside this process, and only while the suite runs. One shell (and so one toolkit
// application) serves the whole suite; each test runs its own event loop on it, bounded by a
// watchdog so that a broken loop fails the test instead of hanging it.

#include <gtest/gtest.h>

#include <sys/wait.h>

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
#include "support/xvfb.hpp"

namespace nudgelet::testing {

// Runs a program with this process's environment (so with the suite's DISPLAY), output discarded;
// its exit status, or -1 when it could not be started.
inline int run_program(const std::vector<std::string>& args) {
  auto program = find_program(args.at(0));
  if (!program) return -1;
  const pid_t pid = spawn_silenced(*program, args);
  if (pid < 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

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

  // Runs a new loop with `handler` until it exits; `before_run` runs once the loop has been made,
  // before it runs. A watchdog thread posts a click after `limit`; the loop then ends and the test
  // fails.
  void run_loop(const platform::LoopHandler& handler, std::chrono::seconds limit = std::chrono::seconds(20),
                const std::function<void()>& before_run = {}) {
    auto loop = shell().create_event_loop();
    ASSERT_TRUE(loop) << loop.error().display();
    proxy_ = (*loop)->proxy();
    if (before_run) before_run();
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
