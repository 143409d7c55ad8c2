/*
 * Turns end signals into UI-thread events through a pipe. The signal handler writes one byte per
 * signal into a non-blocking pipe, and a socket notifier on the pipe's read end drains it and
 * names each byte. The pipe and the handlers are made once per process, so every notifier shares
 * the same read end.
 */
#include "platform/linux/qt/end_signals.hpp"

#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>

namespace nudgelet::platform::linux_backend::qt {

namespace {

constexpr std::array<int, 3> end_signals = {SIGTERM, SIGINT, SIGHUP};

int signal_pipe[2] = {-1, -1};

extern "C" void on_end_signal(int number) {
  const int saved = errno;
  // The three numbers listed fit in one byte, so each signal's number comes through the pipe
  // intact.
  const auto byte = static_cast<unsigned char>(number);
  // Non-blocking: with the pipe full the program is ending anyway.
  [[maybe_unused]] const ssize_t written = ::write(signal_pipe[1], &byte, 1);
  // Restoring errno keeps the interrupted code's own error value unchanged by the write.
  errno = saved;
}

std::string_view signal_name(int number) {
  switch (number) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "another signal";
  }
}

support::Status install_handlers() {
  if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return support::fail(support::Error::from_errno(errno));
  struct sigaction action {};
  action.sa_handler = on_end_signal;
  ::sigemptyset(&action.sa_mask);
  // SA_RESTART lets system calls cut short by these signals resume rather than fail with EINTR.
  action.sa_flags = SA_RESTART;
  for (int number : end_signals) {
    if (::sigaction(number, &action, nullptr) != 0) return support::fail(support::Error::from_errno(errno));
  }
  return {};
}

}  // namespace

support::Result<std::unique_ptr<QSocketNotifier>> watch_end_signals(std::function<void(std::string_view)> on_signal) {
  static std::once_flag once;
  static support::Status installed;
  std::call_once(once, [] { installed = install_handlers(); });
  // A failed install is remembered, so every later call fails the same way without trying again.
  if (!installed) return support::fail(installed.error());

  auto notifier = std::make_unique<QSocketNotifier>(signal_pipe[0], QSocketNotifier::Read);
  QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(),
                   [on_signal = std::move(on_signal)] {
                     // The loop reads until the non-blocking pipe is empty, so several signals in
                     // one wake-up each get a call.
                     unsigned char byte = 0;
                     while (::read(signal_pipe[0], &byte, 1) == 1) on_signal(signal_name(byte));
                   });
  return notifier;
}

}  // namespace nudgelet::platform::linux_backend::qt
