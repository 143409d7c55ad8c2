#pragma once
// The server thread: every start is a new thread with a new async runtime, new listeners and a
// new PairingState; stopping sends the one-shot stop signal and waits for the thread. Only the UI
// thread touches a ServerHandle.

#include <expected>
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

inline constexpr std::string_view server_thread_panicked = "Nudgelet server thread panicked";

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

struct ServerHandle {
  std::optional<service::ShutdownSender> stop;
  std::optional<ServerThread> thread;
  std::optional<api::PairingState> pairing;  // present while running
  bool running = false;
};

// How the shell starts servers: the thread body and the approval prompt of each new
// PairingState.
struct ServerLauncher {
  ServerThreadBody body;
  std::optional<api::PairingPromptCallback> prompt;
  std::shared_ptr<const support::Clock> clock = support::steady_clock();
};
// The program's: run_server_thread and the desktop approval prompt, both on `platform`.
ServerLauncher default_server_launcher(const platform::Platform& platform);

ServerHandle start_server(const state::SharedConfig& config, const state::SharedDevices& devices,
                          const ServerLauncher& launcher);
ServerHandle start_server(const platform::Platform& platform, const state::SharedConfig& config,
                          const state::SharedDevices& devices);

// The body of the program's server threads: builds the multi-threaded runtime, drives run_server
// to its end, shuts the runtime down.
ServerThreadResult run_server_thread(const platform::Platform& platform, state::SharedConfig config,
                                     api::PairingState pairing, state::SharedDevices devices,
                                     service::ShutdownSignal stop);

// Sends a running server its stop signal (once) without waiting for its thread.
void signal_server_stop(ServerHandle& handle);

// Stops a running server and waits for its thread; nothing for a stopped handle. The error is
// the thread's text, or "Nudgelet server thread panicked".
std::optional<support::Error> stop_server(ServerHandle& handle);

// Stops (logging an error as a WARN event and dropping it) and starts a new server in place.
void restart_server(ServerHandle& handle, const state::SharedConfig& config, const state::SharedDevices& devices,
                    const ServerLauncher& launcher);

}  // namespace nudgelet::shell
