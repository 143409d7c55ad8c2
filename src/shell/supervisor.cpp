#include "shell/supervisor.hpp"

#include <atomic>
#include <exception>
#include <system_error>
#include <thread>

#include "shell/prompt.hpp"
#include "support/log.hpp"

namespace nudgelet::shell {

struct ServerThread::State {
  std::thread thread;
  std::atomic<bool> finished = false;
  Ended ended;  // written by the thread before `finished`
};

ServerThread::ServerThread(ServerThreadBody body, state::SharedConfig config, api::PairingState pairing,
                           state::SharedDevices devices, service::ShutdownSignal stop)
    : state_(std::make_shared<State>()) {
  auto run = [state = state_, body = std::move(body), config = std::move(config), pairing = std::move(pairing),
              devices = std::move(devices), stop = std::move(stop)]() mutable {
    Ended ended;
    try {
      if (auto result = body(std::move(config), std::move(pairing), std::move(devices), std::move(stop)); !result) {
        ended = Ended{Outcome::Failed, std::move(result.error())};
      }
    } catch (...) {
      ended = Ended{Outcome::Panicked, {}};
    }
    state->ended = std::move(ended);
    state->finished.store(true, std::memory_order_release);
  };
  try {
    state_->thread = std::thread(std::move(run));
  } catch (const std::system_error& e) {
    // No thread: the server counts as a run that failed at once, which the housekeeping then
    // reports like any other server error.
    state_->ended = Ended{Outcome::Failed, std::string("failed to start the Nudgelet server thread: ") + e.what()};
    state_->finished.store(true, std::memory_order_release);
  }
}

ServerThread::ServerThread(ServerThread&&) noexcept = default;
ServerThread& ServerThread::operator=(ServerThread&& other) noexcept {
  if (this != &other) {
    if (state_ && state_->thread.joinable()) state_->thread.detach();
    state_ = std::move(other.state_);
  }
  return *this;
}

ServerThread::~ServerThread() {
  if (state_ && state_->thread.joinable()) state_->thread.detach();
}

bool ServerThread::finished() const { return state_->finished.load(std::memory_order_acquire); }

ServerThread::Ended ServerThread::join() {
  if (state_->thread.joinable()) state_->thread.join();
  return state_->ended;
}

ServerLauncher default_server_launcher(const platform::Platform& platform) {
  ServerThreadBody body = [platform](state::SharedConfig config, api::PairingState pairing, state::SharedDevices devices,
                                     service::ShutdownSignal stop) {
    return run_server_thread(platform, std::move(config), std::move(pairing), std::move(devices), std::move(stop));
  };
  api::PairingPromptCallback prompt = [&desktop = platform.desktop](api::PairingPromptRequest request) {
    spawn_pairing_prompt(desktop, std::move(request));
  };
  return ServerLauncher{std::move(body), std::move(prompt), support::steady_clock()};
}

ServerHandle start_server(const state::SharedConfig& config, const state::SharedDevices& devices,
                          const ServerLauncher& launcher) {
  service::ShutdownChannel channel = service::make_shutdown_channel();
  api::PairingState pairing = api::new_pairing_state(launcher.prompt, launcher.clock);
  ServerHandle handle;
  handle.thread.emplace(launcher.body, config, pairing, devices, std::move(channel.signal));
  handle.stop.emplace(std::move(channel.sender));
  handle.pairing = std::move(pairing);
  handle.running = true;
  return handle;
}

ServerHandle start_server(const platform::Platform& platform, const state::SharedConfig& config,
                          const state::SharedDevices& devices) {
  return start_server(config, devices, default_server_launcher(platform));
}

void signal_server_stop(ServerHandle& handle) {
  if (handle.running && handle.stop) {
    handle.stop->send();
    handle.stop.reset();
  }
}

std::optional<support::Error> stop_server(ServerHandle& handle) {
  if (!handle.running) return std::nullopt;
  signal_server_stop(handle);
  std::optional<support::Error> error;
  if (handle.thread) {
    ServerThread thread = std::move(*handle.thread);
    handle.thread.reset();
    const ServerThread::Ended ended = thread.join();
    switch (ended.outcome) {
      case ServerThread::Outcome::Success: break;
      case ServerThread::Outcome::Failed: error = support::Error::other(ended.error); break;
      case ServerThread::Outcome::Panicked: error = support::Error::other(std::string(server_thread_panicked)); break;
    }
  }
  handle.running = false;
  handle.pairing.reset();
  return error;
}

void restart_server(ServerHandle& handle, const state::SharedConfig& config, const state::SharedDevices& devices,
                    const ServerLauncher& launcher) {
  if (handle.running) {
    if (auto error = stop_server(handle)) {
      support::log::warn("nudgelet_companion::tray", "previous Nudgelet server stopped with an error before restart",
                         {{"error", *error}});
    }
  }
  ServerHandle fresh = start_server(config, devices, launcher);
  handle = std::move(fresh);
}

}  // namespace nudgelet::shell
