#pragma once
// Server threads for tests: they run until stopped, or until the test ends them.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "api/pairing.hpp"
#include "shell/supervisor.hpp"

namespace nudgelet::shell::testing {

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
  for (int i = 0; i < 10000 && !handle.run_finished(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace nudgelet::shell::testing
