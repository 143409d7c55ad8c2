/*
 * Runs the server on a thread of its own and tracks how it ends. ServerThread starts the body on a
 * std::thread that shares a State with its owner. The thread writes `ended` and then sets
 * `finished` with release ordering; finished() and join() read it with acquire ordering.
 * ServerHandle holds one run: the thread, the shutdown sender and the pairing state. Construction
 * starts the run, signal_stop sends the stop once, and take_ended_run joins the thread and drops
 * everything. stop_server and notice_end_of_run report the outcome, and restart_server replaces
 * the whole handle. default_server_launcher connects the body to run_server_thread and the prompt
 * to spawn_pairing_prompt.
 */
#include "shell/supervisor.hpp"

#include <atomic>
#include <exception>
#include <system_error>
#include <thread>

#include "shell/prompt.hpp"
#include "shell/tray_log.hpp"
#include "support/log.hpp"

namespace nudgelet::shell {

// Held through a shared_ptr, so a detached thread can go on writing its result after the
// ServerThread is gone.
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
    // The release store pairs with the acquire load in finished(), so a reader that sees true also
    // sees `ended`.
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
    // The State is detached before being dropped: the thread's own copy of state_ may be its last
    // owner, and destroying a joinable std::thread calls std::terminate.
    if (state_ && state_->thread.joinable()) state_->thread.detach();
    state_ = std::move(other.state_);
  }
  return *this;
}

ServerThread::~ServerThread() {
  if (state_ && state_->thread.joinable()) state_->thread.detach();
}

bool ServerThread::finished() const { return state_->finished.load(std::memory_order_acquire); }

// After join the thread has written `ended`; if the thread was never started, `ended` was set in
// the constructor.
ServerThread::Ended ServerThread::join() {
  if (state_->thread.joinable()) state_->thread.join();
  return state_->ended;
}

std::optional<std::string> ServerThread::Ended::failure() const {
  switch (outcome) {
    case Outcome::Success: return std::nullopt;
    case Outcome::Failed: return error;
    case Outcome::Panicked: return std::string(server_thread_panicked);
  }
  return std::nullopt;
}

ServerLauncher default_server_launcher(const platform::Platform& platform, const std::filesystem::path& data_dir,
                                       std::shared_ptr<ConfigWatch> config_watch) {
  ServerThreadBody body = [platform, data_dir](state::SharedConfig config, api::PairingState pairing,
                                               state::SharedDevices devices, service::ShutdownSignal stop) {
    return run_server_thread(platform, data_dir, std::move(config), std::move(pairing), std::move(devices),
                             std::move(stop));
  };
  // desktop is captured by reference, so platform.desktop must outlive every prompt. The shared
  // config_watch stays alive with the callback.
  api::PairingPromptCallback prompt = [&desktop = platform.desktop, config_watch](api::PairingPromptRequest request) {
    spawn_pairing_prompt(desktop, config_watch, std::move(request));
  };
  return ServerLauncher{std::move(body), std::move(prompt), support::steady_clock()};
}

ServerHandle start_server(const state::SharedConfig& config, const state::SharedDevices& devices,
                          const ServerLauncher& launcher) {
  return ServerHandle(config, devices, launcher);
}

ServerHandle::ServerHandle(state::SharedConfig config, state::SharedDevices devices, ServerLauncher launcher)
    : config_(std::move(config)), devices_(std::move(devices)), launcher_(std::move(launcher)) {
  service::ShutdownChannel channel = service::make_shutdown_channel();
  // The pairing state is handed to the thread as a copy first, and only then moved into pairing_.
  api::PairingState pairing = api::new_pairing_state(launcher_.prompt, launcher_.clock);
  thread_.emplace(launcher_.body, config_, pairing, devices_, std::move(channel.signal));
  stop_.emplace(std::move(channel.sender));
  pairing_ = std::move(pairing);
  running_ = true;
}

void ServerHandle::signal_stop() {
  // stop_ is reset after sending, so further calls do nothing.
  if (running_ && stop_) {
    stop_->send();
    stop_.reset();
  }
}

std::optional<ServerThread::Ended> ServerHandle::take_ended_run() {
  // Clears the run state before joining; join blocks until the thread has returned.
  running_ = false;
  stop_.reset();  // used already, or released unsent: the run has ended anyway
  pairing_.reset();
  if (!thread_) return std::nullopt;
  ServerThread thread = std::move(*thread_);
  thread_.reset();
  return thread.join();
}

std::optional<support::Error> ServerHandle::stop_server() {
  if (!running_) return std::nullopt;
  signal_stop();
  const std::optional<ServerThread::Ended> ended = take_ended_run();
  if (!ended) return std::nullopt;
  if (auto failure = ended->failure()) return support::Error::other(std::move(*failure));
  return std::nullopt;
}

// After the stop, the handle is replaced by a new one built from its own config, devices and
// launcher, which starts a fresh run.
void ServerHandle::restart_server() {
  if (running_) {
    if (auto error = stop_server()) {
      support::log::warn(tray_log_target, "previous Nudgelet server stopped with an error before restart",
                         {{"error", *error}});
    }
  }
  *this = ServerHandle(config_, devices_, launcher_);
}

std::optional<std::string> ServerHandle::notice_end_of_run() {
  // Acts only once the thread reports finished, so the join in take_ended_run does not block. A
  // run that ended successfully without being asked to stop is still reported, as
  // server_stopped_unexpectedly.
  if (!running_ || !thread_ || !thread_->finished()) return std::nullopt;
  const ServerThread::Ended ended = *take_ended_run();
  std::string reason = ended.failure().value_or(std::string(server_stopped_unexpectedly));
  support::log::error(tray_log_target, "Nudgelet server stopped unexpectedly", {{"error", reason}});
  return reason;
}

}  // namespace nudgelet::shell
