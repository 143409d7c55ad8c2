#pragma once
// The tray's test bed: a throw-away data directory and working directory, every platform service
// faked, a manual clock, and server threads whose runs the test ends or watches.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fake_servers.hpp"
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

// Makes the file's time differ from the one seen, whatever the file system's time resolution.
inline void touch_later(const fs::path& file) {
  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
}

class TrayTest : public ::testing::Test {
 protected:
  // The working directory holds the assets folder that run_tray looks for.
  TrayTest() {
    previous_cwd_ = fs::current_path();
    fs::create_directories(dir_ / "work" / "assets");
    fs::current_path(dir_ / "work");
  }
  ~TrayTest() override {
    if (app_) {
      (void)app_->finish();
      wait_finished(app_->server());  // a run told to stop but not waited for
    }
    app_.reset();
    std::error_code ec;
    fs::current_path(previous_cwd_, ec);
  }

  // The data folder the tray is handed; the program's entry finds it under APPDATA (main_test).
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
    auto parsed = state::parse_config(nudgelet::testing::slurp(config_file()));
    EXPECT_TRUE(parsed);
    return *parsed;
  }
  void add_device(std::string id, std::string name) {
    auto registry = app().devices().lock();
    state::approve_device(*registry, id, name, "token-of-" + id);
  }

  // A tray application as run_tray makes it, attached to the scripted loop (not started yet).
  TrayApp& make_app(bool start = true) {
    if (!fs::exists(config_file())) write_config();
    auto loaded = state::load_config(credentials_, files_, data_dir());
    EXPECT_TRUE(loaded);
    state::SharedConfig config(*loaded);
    state::SharedDevices devices(*state::load_devices(files_, data_dir()));
    const std::size_t runs_before = servers_.starts();
    ServerHandle server = start_server(config, devices, launcher());
    servers_.run(runs_before);  // its thread has begun
    auto watch = std::make_shared<ConfigWatch>(fake_.platform(), data_dir(), config, *config_file_mtime(data_dir()), clock_);
    app_ = std::make_unique<TrayApp>(fake_.platform(), data_dir(), config, devices, std::move(server), assets(), watch, clock_);
    shell_.attach([this](platform::ActiveLoop& loop, const platform::LoopEvent& event) {
      app_->dispatch_loop_event(loop, event);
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
    clock_->set(app_->next_tick());
    shell_.deliver(platform::OtherLoopEvent{});
  }

  std::string status_text() {
    auto entry = shell_.menu()->entries().front();
    return dynamic_cast<platform::MenuItem&>(*entry).text();
  }

  nudgelet::testing::TempDir dir_;
  std::shared_ptr<support::ManualClock> clock_ = std::make_shared<support::ManualClock>();
  fakes::FakePlatform fake_{clock_};
  fakes::FakeCredentialStore& credentials_ = fake_.credential_store;
  fakes::FakeProcessRunner& processes_ = fake_.processes;
  fakes::FakeNetworkAdapters& network_ = fake_.network;
  fakes::FakeDesktopIntegration& desktop_ = fake_.desktop;
  fakes::FakeImageDecoder& images_ = fake_.images;
  fakes::FakeDesktopShell& shell_ = fake_.desktop_shell;
  fakes::FakeFileReader& files_ = fake_.files;
  FakeServers servers_;
  support::log::Capture logs_;
  fs::path previous_cwd_;
  std::unique_ptr<platform::EventLoop> loop_;
  std::unique_ptr<TrayApp> app_;
};

}  // namespace nudgelet::shell::testing
