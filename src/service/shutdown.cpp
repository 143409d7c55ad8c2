#include "service/shutdown.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace nudgelet::service {

namespace asio = boost::asio;
using boost::system::error_code;

// --- one-shot notice ---------------------------------------------------------------------------

// Each wait gets a channel of the waiter's own executor, so that a wait still pending when its
// runtime shuts down is dropped with that runtime like any other pending operation; giving the
// notice sends into every channel of a pending wait.
using WakeChannel = asio::experimental::concurrent_channel<void(error_code)>;

struct OneShotNotice::State {
  std::mutex mutex;
  bool given = false;
  std::vector<WakeChannel*> waiting;
};

OneShotNotice::OneShotNotice() : state_(std::make_shared<State>()) {}

bool OneShotNotice::give() const {
  std::lock_guard lock(state_->mutex);
  if (state_->given) return false;
  state_->given = true;
  // Under the lock: a waiter takes its channel out (and may then destroy it) only under it too.
  for (WakeChannel* channel : state_->waiting) channel->try_send(error_code{});
  return true;
}

bool OneShotNotice::given() const {
  std::lock_guard lock(state_->mutex);
  return state_->given;
}

asio::awaitable<void> OneShotNotice::wait() const {
  const std::shared_ptr<State> state = state_;  // the notice may go before the wait ends
  WakeChannel channel(co_await asio::this_coro::executor, 1);
  struct Listed {
    State& state;
    WakeChannel* channel;
    ~Listed() {
      std::lock_guard lock(state.mutex);
      std::erase(state.waiting, channel);
    }
  };
  {
    std::lock_guard lock(state->mutex);
    if (state->given) co_return;
    state->waiting.push_back(&channel);
  }
  const Listed listed{*state, &channel};
  auto [ec] = co_await channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) throw boost::system::system_error(asio::error::operation_aborted);
}

// --- stop channel ------------------------------------------------------------------------------

ShutdownSender& ShutdownSender::operator=(ShutdownSender&& other) noexcept {
  if (this != &other) {
    send();
    notice_ = std::exchange(other.notice_, std::nullopt);
  }
  return *this;
}

ShutdownSender::~ShutdownSender() { send(); }

void ShutdownSender::send() {
  if (notice_) {
    notice_->give();
    notice_.reset();
  }
}

ShutdownChannel make_shutdown_channel() {
  OneShotNotice notice;
  return ShutdownChannel{ShutdownSender(notice), ShutdownSignal(notice)};
}

// --- HTTPS control handle ----------------------------------------------------------------------

struct HttpsServerHandle::State {
  std::mutex mutex;
  std::optional<support::Duration> grace;
  bool asked = false;
  OneShotNotice requested;
};

HttpsServerHandle::HttpsServerHandle() : state_(std::make_shared<State>()) {}

void HttpsServerHandle::graceful_shutdown(std::optional<support::Duration> grace) const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->asked) return;
    state_->asked = true;
    state_->grace = grace;
  }
  state_->requested.give();
}

bool HttpsServerHandle::stop_was_requested() const { return state_->requested.given(); }

asio::awaitable<std::optional<support::Duration>> HttpsServerHandle::stop_requested() const {
  co_await state_->requested.wait();
  std::lock_guard lock(state_->mutex);
  co_return state_->grace;
}

// --- plain-HTTP stop flag ----------------------------------------------------------------------

struct HttpStopSender::State {
  std::mutex mutex;
  bool value = false;
  bool receiver_alive = true;
  OneShotNotice notified;
};

HttpStopFlag HttpStopFlag::create() {
  auto state = std::make_shared<HttpStopSender::State>();
  return HttpStopFlag{std::make_unique<HttpStopSender>(state), std::make_unique<HttpStopReceiver>(state)};
}

HttpStopSender::~HttpStopSender() { state_->notified.give(); }

void HttpStopSender::set(bool value) const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return;
    state_->value = value;
  }
  state_->notified.give();
}

HttpStopReceiver::~HttpStopReceiver() {
  std::lock_guard lock(state_->mutex);
  state_->receiver_alive = false;
}

bool HttpStopReceiver::value() const {
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

asio::awaitable<void> HttpStopReceiver::changed() const { return state_->notified.wait(); }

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
