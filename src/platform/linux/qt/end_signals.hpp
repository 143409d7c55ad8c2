#pragma once
// SIGTERM, SIGINT and SIGHUP (a session ending, Ctrl+C, a terminal closed) as events of the UI
// thread: the handlers, installed once per process and kept to its end, only write the signal's
// number into a pipe; a socket notifier on the UI thread reads it and names the signal.

#include <functional>
#include <memory>
#include <string_view>

#include "support/error.hpp"

class QSocketNotifier;

namespace nudgelet::platform::linux_backend::qt {

// Installs the handlers (the first call only) and calls `on_signal` on the UI thread with
// "SIGTERM", "SIGINT" or "SIGHUP" for each signal that arrives while the notifier lives; a
// signal that came before is handed over as soon as the loop runs.
support::Result<std::unique_ptr<QSocketNotifier>> watch_end_signals(std::function<void(std::string_view)> on_signal);

}  // namespace nudgelet::platform::linux_backend::qt
