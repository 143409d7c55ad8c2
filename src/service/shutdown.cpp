#include "service/shutdown.hpp"

#include <mutex>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nudgelet::service {

namespace asio = boost::asio;

// --- stop channel ------------------------------------------------------------------------------

ShutdownSender& ShutdownSender::operator=(ShutdownSender&& other) noexcept {
  if (this != &other) {
    send();
    event_ = std::move(other.event_);
    other.event_.reset();
  }
  return *this;
}

ShutdownSender::~ShutdownSender() { send(); }

void ShutdownSender::send() {
  if (event_) {
    event_->set();
    event_.reset();
  }
}

asio::awaitable<void> ShutdownSignal::wait() const {
  // A cancelled wait propagates as operation_aborted: the forwarder is then being ended.
  co_await event_.async_wait(asio::use_awaitable);
}

ShutdownChannel make_shutdown_channel() {
  Event event;
  return ShutdownChannel{ShutdownSender(event), ShutdownSignal(event)};
}

// --- HTTPS control handle ----------------------------------------------------------------------

struct HttpsServerHandle::State {
  std::mutex mutex;
  std::optional<support::Duration> grace;
  Event requested;
};

HttpsServerHandle::HttpsServerHandle() : state_(std::make_shared<State>()) {}

void HttpsServerHandle::graceful_shutdown(std::optional<support::Duration> grace) const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->requested.is_set()) return;
    state_->grace = grace;
  }
  state_->requested.set();
}

bool HttpsServerHandle::stop_was_requested() const { return state_->requested.is_set(); }

asio::awaitable<std::optional<support::Duration>> HttpsServerHandle::stop_requested() const {
  co_await state_->requested.async_wait(asio::use_awaitable);
  std::lock_guard lock(state_->mutex);
  co_return state_->grace;
}

// --- plain-HTTP stop flag ----------------------------------------------------------------------

struct HttpStopSender::State {
  std::mutex mutex;
  bool value = false;
  bool receiver_alive = true;
  Event notified;
};

HttpStopFlag HttpStopFlag::create() {
  auto state = std::make_shared<HttpStopSender::State>();
  return HttpStopFlag{std::make_unique<HttpStopSender>(state), std::make_unique<HttpStopReceiver>(state)};
}

HttpStopSender::~HttpStopSender() { state_->notified.set(); }

void HttpStopSender::set(bool value) const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return;
    state_->value = value;
  }
  state_->notified.set();
}

HttpStopReceiver::~HttpStopReceiver() {
  std::lock_guard lock(state_->mutex);
  state_->receiver_alive = false;
}

bool HttpStopReceiver::value() const {
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

asio::awaitable<void> HttpStopReceiver::changed() const {
  co_await state_->notified.async_wait(asio::use_awaitable);
}

// --- forwarding --------------------------------------------------------------------------------

asio::awaitable<void> forward_shutdown(HttpsServerHandle https_handle, std::unique_ptr<HttpStopSender> stop_sender,
                                       ShutdownSignal shutdown, support::Duration grace) {
  co_await shutdown.wait();
  // HTTPS first, then plain HTTP, without waiting in between.
  https_handle.graceful_shutdown(grace);
  stop_sender->set(true);
  // Leaving releases both; the release of the sending end wakes a receiver still waiting.
}

asio::awaitable<void> wait_for_http_stop(std::unique_ptr<HttpStopReceiver> stop_receiver) {
  if (stop_receiver->value()) co_return;
  co_await stop_receiver->changed();
}

}  // namespace nudgelet::service
