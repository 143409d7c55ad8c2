#pragma once
// A spawned task that can be cancelled and joined from the outside: cancel() asks the task to end
// at its current (or next) wait, join() waits until its body has finished, for whatever reason.

#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "service/event.hpp"

namespace nudgelet::service {

class TaskHandle {
  struct State {
    explicit State(boost::asio::any_io_executor ex) : strand(boost::asio::make_strand(ex)) {}
    boost::asio::strand<boost::asio::any_io_executor> strand;
    boost::asio::cancellation_signal cancel;
    Event done;
  };

 public:
  TaskHandle() = default;

  // Runs `body` on a strand of `executor`. `on_done` (optional) is set when the body has ended.
  static TaskHandle spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> body,
                          Event on_done = {}) {
    TaskHandle handle;
    handle.state_ = std::make_shared<State>(executor);
    auto state = handle.state_;
    boost::asio::co_spawn(state->strand, std::move(body),
                          boost::asio::bind_cancellation_slot(
                              state->cancel.slot(), [state, on_done](const std::exception_ptr&) {
                                state->done.set();
                                on_done.set();
                              }));
    return handle;
  }

  bool valid() const { return state_ != nullptr; }
  bool finished() const { return state_ && state_->done.is_set(); }

  // Asks the task to end: the wait it is in (or its next one) fails with operation_aborted.
  void cancel() const {
    if (!state_) return;
    // On the task's strand, where it also completes: a task that has ended is not signalled
    // (its cancellation hook refers to the finished coroutine).
    boost::asio::post(state_->strand, [state = state_] {
      if (!state->done.is_set()) state->cancel.emit(boost::asio::cancellation_type::all);
    });
  }

  // Completes once the body has ended.
  boost::asio::awaitable<void> join() const {
    if (!state_) co_return;
    boost::system::error_code ec;
    co_await state_->done.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace nudgelet::service
