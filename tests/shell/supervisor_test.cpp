// Starting, stopping and restarting server threads.

#include "shell/supervisor.hpp"

#include <gtest/gtest.h>

#include "fake_servers.hpp"
#include "fakes/fake_platform.hpp"
#include "shell/config_watch.hpp"
#include "support/log.hpp"
#include "support/temp_dir.hpp"

namespace nudgelet::shell::testing {
namespace {

using support::log::Level;

class SupervisorTest : public ::testing::Test {
 protected:
  // Server runs use the scripted bodies from servers_ and the real steady clock.
  ServerLauncher launcher() { return ServerLauncher{servers_.body(), std::nullopt, support::steady_clock()}; }

  state::SharedConfig config_{state::default_config()};
  state::SharedDevices devices_{state::DeviceRegistry{}};
  FakeServers servers_;
  support::log::Capture logs_;
};

TEST_F(SupervisorTest, StopSignalsTheRunAndWaitsForIt) {
  // A started handle holds a running thread, a pairing state and a stop sender.
  ServerHandle handle = start_server(config_, devices_, launcher());
  EXPECT_TRUE(handle.running());
  EXPECT_TRUE(handle.pairing());
  EXPECT_TRUE(handle.holds_stop_sender());
  auto run = servers_.run(0);
  // A successful stop returns no error; afterwards the handle holds neither the pairing state nor
  // the thread, and further stops also return nothing.
  EXPECT_FALSE(handle.stop_server());
  EXPECT_TRUE(run->stopped_by_signal);
  EXPECT_FALSE(handle.running());
  EXPECT_FALSE(handle.pairing());
  EXPECT_FALSE(handle.holds_thread());
  // A stopped handle: nothing, twice.
  EXPECT_FALSE(handle.stop_server());
  EXPECT_FALSE(handle.stop_server());
}

TEST_F(SupervisorTest, StopReportsTheRunsErrorOrAPanic) {
  struct Case {
    ServerThreadResult result;
    bool panic;
    std::string error;
  };
  // One run ends with its own error text, the other panics and is reported with a fixed message.
  const std::vector<Case> cases{
      {std::unexpected(std::string("failed to load TLS identity: bad file")), false,
       "failed to load TLS identity: bad file"},
      {{}, true, "Nudgelet server thread panicked"},
  };
  std::size_t index = 0;
  for (const auto& c : cases) {
    ServerHandle handle = start_server(config_, devices_, launcher());
    // Each pass starts a new run, so the run index grows with the pass.
    servers_.end(index++, c.result, c.panic);
    auto error = handle.stop_server();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->display(), c.error);
    EXPECT_FALSE(handle.running());
  }
}

TEST_F(SupervisorTest, RestartStartsAFreshRunWithAFreshPairingState) {
  ServerHandle handle = start_server(config_, devices_, launcher());
  // A code issued against the first run's pairing state.
  auto code = api::issue_pairing_code(*handle.pairing());
  ASSERT_TRUE(code);
  // The run has just failed; the housekeeping has not noticed yet.
  servers_.end(0, std::unexpected(std::string("failed to bind pinned HTTPS listener")));
  // The run ended with an error that no tick has noticed yet, so restart logs it as a warning
  // before starting again.
  handle.restart_server();
  auto warnings = logs_.find("previous Nudgelet server stopped with an error before restart");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, Level::Warn);
  EXPECT_EQ(warnings[0].target, "nudgelet_companion::tray");
  EXPECT_EQ(warnings[0].field("error"), "failed to bind pinned HTTPS listener");

  EXPECT_TRUE(handle.running());
  servers_.run(1);
  EXPECT_EQ(servers_.starts(), 2u);
  // The restarted run has a fresh pairing state that rejects the old code, while the first run's
  // state still accepts it.
  EXPECT_FALSE(api::pairing_code_valid(*handle.pairing(), *code));
  EXPECT_TRUE(api::pairing_code_valid(*servers_.run(0)->pairing, *code));
  EXPECT_FALSE(handle.stop_server());
}

TEST_F(SupervisorTest, RestartingAStoppedHandleStartsAtOnceWithoutWarning) {
  ServerHandle handle = start_server(config_, devices_, launcher());
  servers_.end(0, std::unexpected(std::string("gone")));
  (void)handle.stop_server();
  logs_.clear();
  handle.restart_server();
  EXPECT_TRUE(handle.running());
  EXPECT_TRUE(logs_.events().empty());
  EXPECT_FALSE(handle.stop_server());
}

TEST_F(SupervisorTest, ARunThatEndedByItselfIsNoticedOnceWithItsReason) {
  ServerHandle handle = start_server(config_, devices_, launcher());
  servers_.run(0);
  // While the run is alive there is nothing to notice.
  EXPECT_FALSE(handle.notice_end_of_run());  // still running
  servers_.end(0, std::unexpected(std::string("failed to bind pinned HTTPS listener")));
  // Waits for the thread to finish, so notice_end_of_run sees the ended run.
  wait_finished(handle);
  // The reason is returned once and logged at Error; the handle then drops its pairing state, stop
  // sender and thread.
  EXPECT_EQ(handle.notice_end_of_run(), "failed to bind pinned HTTPS listener");
  EXPECT_FALSE(handle.running());
  EXPECT_FALSE(handle.pairing());
  EXPECT_FALSE(handle.holds_stop_sender());
  EXPECT_FALSE(handle.holds_thread());
  // The run ended by itself, not through the stop signal.
  EXPECT_FALSE(servers_.run(0)->stopped_by_signal);
  auto events = logs_.find("Nudgelet server stopped unexpectedly");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, Level::Error);
  EXPECT_EQ(events[0].field("error"), "failed to bind pinned HTTPS listener");
  // Noticed once; stopping it afterwards does nothing.
  EXPECT_FALSE(handle.notice_end_of_run());
  EXPECT_FALSE(handle.stop_server());
}

TEST_F(SupervisorTest, ReleasingTheHandleStopsTheRun) {
  std::shared_ptr<FakeServers::Run> run;
  {
    ServerHandle handle = start_server(config_, devices_, launcher());
    run = servers_.run(0);
  }
  // Leaving the scope destroys the handle, which signals the run; polls up to 5000 times at 1ms
  // intervals.
  for (int i = 0; i < 5000 && !run->stopped_by_signal; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(run->stopped_by_signal);
}

// The program's own server thread, on loopback with ports the system picks.
TEST(RealServerThread, StartsAndStopsOnLoopback) {
  nudgelet::testing::TempDir dir;
  state::AppConfig config = state::default_config();
  // Port 0 lets the system pick free ports for both listeners.
  config.bind_address = "127.0.0.1:0";
  config.tls_port = 0;
  config.allow_insecure_http = false;
  config.allow_remote_connections = false;
  config.allow_discovery = false;
  config.api_token = "00000000-0000-4000-8000-000000000000";
  state::SharedConfig shared(config);
  state::SharedDevices devices{state::DeviceRegistry{}};
  support::log::Capture logs;
  fakes::FakePlatform fake;  // outlives the handle, whose thread is joined by the stop below

  auto watch = std::make_shared<ConfigWatch>(fake.platform(), dir.path(), shared, ConfigFileTime{});
  // Starts the real server body through the default launcher with the fake platform.
  ServerHandle handle = start_server(shared, devices, default_server_launcher(fake.platform(), dir.path(), watch));
  // Wait until it serves (or has failed), so the stop exercises the listeners' own shutdown.
  for (int i = 0; i < 10000 && !logs.contains(Level::Info, "Nudgelet pinned HTTPS listener ready") &&
                  !handle.run_finished();
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto error = handle.stop_server();
  // The message after << is evaluated only when the expectation fails, so error is set whenever it
  // is dereferenced.
  EXPECT_FALSE(error) << error->display();
  // Starting the real server leaves a TLS file in the data folder.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "nudgelet.tls.json"));
}

}  // namespace
}  // namespace nudgelet::shell::testing
