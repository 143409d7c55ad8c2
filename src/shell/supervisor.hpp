#pragma once
// The server thread supervisor: every start is a new thread with a new async runtime, new
// listeners and a new PairingState; stopping sends the one-shot stop signal and waits for the
// thread. A ServerHandle is the one owner of a server run: it starts, stops, restarts and notices
// the end of its run itself. Only the UI thread touches it.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/pairing.hpp"
#include "platform/platform.hpp"
#include "service/shutdown.hpp"
#include "state/app_config.hpp"
#include "state/devices.hpp"
#include "support/error.hpp"

namespace nudgelet::shell {

class ConfigWatch;  // config_watch.hpp

inline constexpr std::string_view server_thread_panicked = "Nudgelet server thread panicked";
inline constexpr std::string_view server_stopped_unexpectedly = "Nudgelet server stopped unexpectedly";

// What a server thread ends with: success or an error's display text. A thread that ends by an
// escaping exception has no result (it panicked).
using ServerThreadResult = std::expected<void, std::string>;

// The body of a server thread; run_server_thread in the program, something lighter in tests.
using ServerThreadBody =
    std::function<ServerThreadResult(state::SharedConfig, api::PairingState, state::SharedDevices, service::ShutdownSignal)>;

// The join handle of one server thread.
class ServerThread {
 public:
  enum class Outcome { Success, Failed, Panicked };
  struct Ended {
    Outcome outcome = Outcome::Success;
    std::string error;  // the text, for Failed
    // The run's error text or "Nudgelet server thread panicked"; none after a success.
    std::optional<std::string> failure() const;
  };

  ServerThread(ServerThreadBody body, state::SharedConfig config, api::PairingState pairing,
               state::SharedDevices devices, service::ShutdownSignal stop);
  ServerThread(ServerThread&&) noexcept;
  ServerThread& operator=(ServerThread&&) noexcept;
  // A thread that was never joined is detached.
  ~ServerThread();

  // True once the thread's body has returned (or thrown).
  bool finished() const;
  // Waits for the thread and takes its outcome.
  Ended join();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// How the shell starts servers: the thread body and the approval prompt of each new
// PairingState.
struct ServerLauncher {
  ServerThreadBody body;
  std::optional<api::PairingPromptCallback> prompt;
  std::shared_ptr<const support::Clock> clock = support::steady_clock();
};
// The program's: run_server_thread and the desktop approval prompt, both on `platform` and the
// data folder `data_dir`; the prompt saves through `config_watch`.
ServerLauncher default_server_launcher(const platform::Platform& platform, const std::filesystem::path& data_dir,
                                       std::shared_ptr<ConfigWatch> config_watch);

class ServerHandle;

// Starts a server run: a new stop channel, a new PairingState with the launcher's prompt, and the
// thread. Always returns a running handle.
ServerHandle start_server(const state::SharedConfig& config, const state::SharedDevices& devices,
                          const ServerLauncher& launcher);

// The running server (stop sender, join handle, PairingState, running flag) and what it was
// started with, so that a restart starts the same way. Running from start_server until
// stop_server, or until notice_end_of_run finds the run ended by itself; a stopped handle stays
// until restart_server starts a new run in it. Dropping it releases the stop sender, which stops
// the run, and leaves the thread to end by itself.
class ServerHandle {
 public:
  ServerHandle(ServerHandle&&) noexcept = default;
  ServerHandle& operator=(ServerHandle&&) noexcept = default;

  bool running() const { return running_; }
  // The pairing state of this run; present while running.
  const std::optional<api::PairingState>& pairing() const { return pairing_; }
  // Whether the stop sender is still held (not yet used or released).
  bool holds_stop_sender() const { return stop_.has_value(); }
  // Whether the thread is still to be joined.
  bool holds_thread() const { return thread_.has_value(); }
  // True once the run's thread has returned; also when there is no thread to join.
  bool run_finished() const { return !thread_ || thread_->finished(); }

  // Sends a running server its stop signal (once) without waiting for its thread.
  void signal_stop();

  // Stops a running server and waits for its thread; nothing for a stopped handle. The error is
  // the thread's text, or "Nudgelet server thread panicked".
  std::optional<support::Error> stop_server();

  // Stops (logging an error as a WARN event and dropping it) and starts a new run in place.
  void restart_server();

  // The server watch: when the run has ended by itself while the handle counts as running, marks
  // it stopped (the stop sender released unsent), joins the thread, logs ERROR "Nudgelet server
  // stopped unexpectedly" and returns why: the run's error text, "Nudgelet server thread
  // panicked", or "Nudgelet server stopped unexpectedly" after a run that returned success. None
  // while the run goes on or once the handle is stopped.
  std::optional<std::string> notice_end_of_run();

 private:
  friend ServerHandle start_server(const state::SharedConfig& config, const state::SharedDevices& devices,
                                   const ServerLauncher& launcher);
  ServerHandle(state::SharedConfig config, state::SharedDevices devices, ServerLauncher launcher);

  // The end of a run, stopped or ended by itself: no longer running, the stop sender and the
  // pairing state released, the thread joined. Its outcome; none without a thread.
  std::optional<ServerThread::Ended> take_ended_run();

  std::optional<service::ShutdownSender> stop_;
  std::optional<ServerThread> thread_;
  std::optional<api::PairingState> pairing_;
  bool running_ = false;
  // What every run of this handle is started with.
  state::SharedConfig config_;
  state::SharedDevices devices_;
  ServerLauncher launcher_;
};

// The body of the program's server threads: builds the multi-threaded runtime, drives run_server
// to its end, shuts the runtime down.
ServerThreadResult run_server_thread(const platform::Platform& platform, const std::filesystem::path& data_dir,
                                     state::SharedConfig config,
                                     api::PairingState pairing, state::SharedDevices devices,
                                     service::ShutdownSignal stop);

}  // namespace nudgelet::shell
