#pragma once
// The stop controls of one server run: the one-shot stop channel from the desktop shell
// (ShutdownSender / ShutdownSignal), the HTTPS server's control handle, the plain-HTTP
// listener's stop flag, and the forwarder task that turns the first into the other two.
//
// Each is set from any thread, and awaited by a coroutine on any executor, also one that did not
// exist yet when the control was made (the shell makes the stop channel before the server thread
// starts its runtime). A wait is cancellable like any Asio operation.

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "service/options.hpp"
#include "support/clock.hpp"

namespace nudgelet::service {

// A notice that is given once, from any thread, and stays given; what the controls below are
// made of.
class OneShotNotice {
 public:
  OneShotNotice();
  // Gives the notice; false when it had been given already.
  bool give() const;
  bool given() const;
  // Completes once the notice has been given (at once when it has been); a cancelled wait
  // throws operation_aborted.
  boost::asio::awaitable<void> wait() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Sending end of the stop channel; held by the desktop shell. Sending and destroying (or
// resetting) the sender without sending both mean stop; the receiver cannot tell them apart.
class ShutdownSender {
 public:
  explicit ShutdownSender(OneShotNotice notice) : notice_(std::move(notice)) {}
  // A moved-from sender holds nothing, so destroying it stops nothing.
  ShutdownSender(ShutdownSender&& other) noexcept : notice_(std::exchange(other.notice_, std::nullopt)) {}
  ShutdownSender& operator=(ShutdownSender&& other) noexcept;
  ShutdownSender(const ShutdownSender&) = delete;
  ShutdownSender& operator=(const ShutdownSender&) = delete;
  ~ShutdownSender();

  // Sends the stop; the sender is used up.
  void send();

 private:
  std::optional<OneShotNotice> notice_;
};

// Receiving end of the stop channel, handed to run_server.
class ShutdownSignal {
 public:
  explicit ShutdownSignal(OneShotNotice notice) : notice_(std::move(notice)) {}
  // Completes when the sender sends or is destroyed.
  boost::asio::awaitable<void> wait() const { return notice_.wait(); }
  bool stopped() const { return notice_.given(); }

 private:
  OneShotNotice notice_;
};

struct ShutdownChannel {
  ShutdownSender sender;
  ShutdownSignal signal;
};
ShutdownChannel make_shutdown_channel();

// Control handle of the HTTPS server of one run; copies share one state. A graceful stop asked
// before the server serves is remembered and takes effect as soon as it starts.
class HttpsServerHandle {
 public:
  HttpsServerHandle();

  // Asks for a graceful stop; connections still open after `grace` are closed (none: no limit).
  // Only the first request counts.
  void graceful_shutdown(std::optional<support::Duration> grace) const;

  // For the server: completes when a stop has been asked, with its grace period.
  boost::asio::awaitable<std::optional<support::Duration>> stop_requested() const;
  bool stop_was_requested() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The plain-HTTP listener's stop flag: a watched boolean with one sending and one receiving end.
// Setting a value wakes the receiver, and so does the release of the sending end; a value set
// when the receiving end is gone is not kept.
class HttpStopSender;
class HttpStopReceiver;
struct HttpStopFlag {
  static HttpStopFlag create();  // false
  std::unique_ptr<HttpStopSender> sender;
  std::unique_ptr<HttpStopReceiver> receiver;
};

class HttpStopSender {
 public:
  struct State;
  explicit HttpStopSender(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~HttpStopSender();
  HttpStopSender(const HttpStopSender&) = delete;
  HttpStopSender& operator=(const HttpStopSender&) = delete;
  void set(bool value) const;

 private:
  std::shared_ptr<State> state_;
};

class HttpStopReceiver {
 public:
  explicit HttpStopReceiver(std::shared_ptr<HttpStopSender::State> state) : state_(std::move(state)) {}
  ~HttpStopReceiver();
  HttpStopReceiver(const HttpStopReceiver&) = delete;
  HttpStopReceiver& operator=(const HttpStopReceiver&) = delete;

  bool value() const;
  // Completes at the first change notification (a set, or the release of the sending end); the
  // flag moves once in a run, so one notification is all a receiver ever needs.
  boost::asio::awaitable<void> changed() const;

 private:
  std::shared_ptr<HttpStopSender::State> state_;
};

// Waits for `shutdown`, then asks the HTTPS server for a graceful stop with `grace`, sets the
// stop flag and releases both controls.
boost::asio::awaitable<void> forward_shutdown(HttpsServerHandle https_handle, std::unique_ptr<HttpStopSender> stop_sender,
                                              ShutdownSignal shutdown,
                                              support::Duration grace = ServerOptions{}.shutdown_grace);

// The plain-HTTP listener's graceful-stop signal: completes at once when the flag is true, else
// at the next change of the flag or the release of its sending end.
boost::asio::awaitable<void> wait_for_http_stop(std::unique_ptr<HttpStopReceiver> stop_receiver);

}  // namespace nudgelet::service
