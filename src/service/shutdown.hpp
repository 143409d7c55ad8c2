#pragma once
// The stop controls of one server run: the one-shot stop channel from the desktop shell
// (ShutdownSender / ShutdownSignal), the HTTPS server's control handle, the plain-HTTP
// listener's stop flag, and the forwarder task that turns the first into the other two.

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "service/event.hpp"
#include "support/clock.hpp"

namespace nudgelet::service {

// The grace period the forwarder gives the HTTPS listener's open connections.
constexpr support::Duration https_shutdown_grace = std::chrono::seconds(5);

// Sending end of the stop channel; held by the desktop shell. Sending and releasing (destroying
// or resetting without sending) both mean stop; the receiver cannot tell them apart.
class ShutdownSender {
 public:
  explicit ShutdownSender(Event event) : event_(std::move(event)) {}
  // A moved-from sender holds nothing, so releasing it stops nothing.
  ShutdownSender(ShutdownSender&& other) noexcept : event_(std::exchange(other.event_, std::nullopt)) {}
  ShutdownSender& operator=(ShutdownSender&& other) noexcept;
  ShutdownSender(const ShutdownSender&) = delete;
  ShutdownSender& operator=(const ShutdownSender&) = delete;
  ~ShutdownSender();

  // Sends the stop; the sender is used up.
  void send();
  // Releases the sender without sending (the receiver sees a stop all the same).
  void release() { send(); }

 private:
  std::optional<Event> event_;
};

// Receiving end of the stop channel, handed to run_server.
class ShutdownSignal {
 public:
  explicit ShutdownSignal(Event event) : event_(std::move(event)) {}
  // Completes when the sender sends or is released.
  boost::asio::awaitable<void> wait() const;
  bool stopped() const { return event_.is_set(); }

 private:
  Event event_;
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
                                              support::Duration grace = https_shutdown_grace);

// The plain-HTTP listener's graceful-stop signal: completes at once when the flag is true, else
// at the next change of the flag or the release of its sending end.
boost::asio::awaitable<void> wait_for_http_stop(std::unique_ptr<HttpStopReceiver> stop_receiver);

}  // namespace nudgelet::service
