#pragma once
// The tray's test bed: a throw-away data directory and working directory, every platform service
// faked, a manual clock, and server threads whose runs the test ends or watches.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_platform.hpp"
#include "platform/os_files.hpp"
#include "shell/tray.hpp"
#include "state/config.hpp"
#include "state/devices.hpp"
#include "state/paths.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "support/temp_dir.hpp"

namespace nudgelet::shell::testing {

namespace fs = std::filesystem;

// Server threads that run until stopped, or until the test ends them. Their shared record
// outlives the test, so a thread that starts late never finds it gone.
class FakeServers {
 public:
  struct Run {
    std::mutex mutex;
    std::condition_variable changed;
    bool end = false;
    bool panic = false;
    ServerThreadResult result;
    std::atomic<bool> stopped_by_signal = false;
    std::optional<api::PairingState> pairing;
  };

  ServerThreadBody body() {
    return [state = state_](state::SharedConfig, api::PairingState pairing, state::SharedDevices,
                            service::ShutdownSignal stop) -> ServerThreadResult {
      auto run = std::make_shared<Run>();
      run->pairing = pairing;
      {
        std::lock_guard lock(state->mutex);
        state->runs.push_back(run);
      }
      state->added.notify_all();
      std::unique_lock lock(run->mutex);
      // The stop signal has no notifier of its own here; look at it often.
      while (!run->end && !stop.stopped()) run->changed.wait_for(lock, std::chrono::milliseconds(2));
      run->stopped_by_signal = !run->end;
      if (run->panic) throw std::runtime_error("server body failed");
      return run->result;
    };
  }

  // The i-th run (from 0), once its thread has started.
  std::shared_ptr<Run> run(std::size_t i) {
    std::unique_lock lock(state_->mutex);
    state_->added.wait_for(lock, std::chrono::seconds(10), [&] { return state_->runs.size() > i; });
    if (state_->runs.size() <= i) throw std::runtime_error("server run never started");
    return state_->runs[i];
  }
  std::size_t starts() {
    std::lock_guard lock(state_->mutex);
    return state_->runs.size();
  }
  // Ends run i by itself with `result` (or a panic).
  void end(std::size_t i, ServerThreadResult result, bool panic = false) {
    auto r = run(i);
    {
      std::lock_guard lock(r->mutex);
      r->end = true;
      r->panic = panic;
      r->result = std::move(result);
    }
    r->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable added;
    std::vector<std::shared_ptr<Run>> runs;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Waits until the handle's thread has returned (it was told to end).
inline void wait_finished(const ServerHandle& handle) {
  for (int i = 0; i < 10000 && handle.thread && !handle.thread->finished(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

class TrayTest : public ::testing::Test {
 protected:
  TrayTest()
      : appdata_env_("APPDATA", (dir_ / "appdata").string()) {
    previous_cwd_ = fs::current_path();
    fs::create_directories(dir_ / "work" / "assets");
    fs::current_path(dir_ / "work");
  }
  ~TrayTest() override {
    if (app_) (void)stop_server(app_->server);
    app_.reset();
    std::error_code ec;
    fs::current_path(previous_cwd_, ec);
  }

  fs::path data_dir() const { return dir_ / "appdata" / "Nudgelet Companion"; }
  fs::path config_file() const { return data_dir() / std::string(state::config_file_name); }
  fs::path devices_file() const { return data_dir() / std::string(state::devices_file_name); }
  fs::path assets() const { return dir_ / "work" / "assets"; }

  ServerLauncher launcher() { return ServerLauncher{servers_.body(), std::nullopt, clock_}; }

  // Writes the configuration file with these changes from the defaults.
  void write_config(const std::function<void(state::AppConfig&)>& change = {}) {
    state::AppConfig config = state::default_config();
    config.device_name = "Office PC";
    if (change) change(config);
    fs::create_directories(data_dir());
    ASSERT_TRUE(state::save_config_at(config, config_file()));
  }
  state::AppConfig read_config_file() {
    auto text = platform::read_file(config_file());
    EXPECT_TRUE(text);
    auto parsed = state::parse_config(*text);
    EXPECT_TRUE(parsed);
    return *parsed;
  }
  void add_device(std::string id, std::string name) {
    auto registry = app().devices.lock();
    state::approve_device(*registry, id, name, "token-of-" + id);
  }

  // A tray application as run_tray makes it, attached to the scripted loop (not started yet).
  TrayApp& make_app(bool start = true) {
    if (!fs::exists(config_file())) write_config();
    auto loaded = state::load_config(credentials_);
    EXPECT_TRUE(loaded);
    state::SharedConfig config(*loaded);
    state::SharedDevices devices(state::load_devices());
    app_ = std::make_unique<TrayApp>(fake_.platform(), config, devices);
    app_->launcher = launcher();
    app_->clock = clock_;
    const std::size_t runs_before = servers_.starts();
    app_->server = start_server(config, devices, app_->launcher);
    servers_.run(runs_before);  // its thread has begun
    app_->assets_dir = assets();
    app_->next_tick = clock_->now() + std::chrono::seconds(1);
    app_->config_mtime = *config_file_mtime();
    shell_.attach([this](platform::ActiveLoop& loop, const platform::LoopEvent& event) {
      dispatch_loop_event(*app_, loop, event);
    });
    // Clicks reach the loop as run_tray arranges it: through the loop's proxy.
    if (!loop_) {
      auto loop = shell_.create_event_loop();
      EXPECT_TRUE(loop);
      loop_ = std::move(*loop);
      shell_.set_menu_click_handler(
          [proxy = loop_->proxy()](MenuClick click) { forward_menu_event(*proxy, std::move(click)); });
    }
    if (start) shell_.start();
    return *app_;
  }
  TrayApp& app() { return *app_; }

  // One once-a-second housekeeping: the clock moves to the next tick and the loop wakes.
  void tick() {
    clock_->set(app_->next_tick);
    shell_.deliver(platform::OtherLoopEvent{});
  }

  std::string status_text() {
    auto entry = shell_.menu()->entries().front();
    return dynamic_cast<platform::MenuItem&>(*entry).text();
  }

  nudgelet::testing::TempDir dir_;
  nudgelet::testing::ScopedEnv appdata_env_;
  std::shared_ptr<support::ManualClock> clock_ = std::make_shared<support::ManualClock>();
  fakes::FakePlatform fake_{clock_};
  fakes::FakeCredentialStore& credentials_ = fake_.credential_store;
  fakes::FakeProcessRunner& processes_ = fake_.processes;
  fakes::FakeNetworkAdapters& network_ = fake_.network;
  fakes::FakeDesktopIntegration& desktop_ = fake_.desktop;
  fakes::FakeImageDecoder& images_ = fake_.images;
  fakes::FakeDesktopShell& shell_ = fake_.desktop_shell;
  FakeServers servers_;
  support::log::Capture logs_;
  fs::path previous_cwd_;
  std::unique_ptr<platform::EventLoop> loop_;
  std::unique_ptr<TrayApp> app_;
};

}  // namespace nudgelet::shell::testing
