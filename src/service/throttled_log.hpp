#pragma once
// A log event of the network service written at most once per interval (support::EventThrottle)
// from any event loop, whose held occurrences are written when their interval ends, whether or
// not another occurrence comes: a timer on the event's loop writes them then. What is still held
// when the event is destroyed, as its owner ends, is written at that moment. The line of held
// occurrences says what the first of them said, with how many they were (should even that have
// failed for want of memory, the line is lost).

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "support/clock.hpp"
#include "support/event_throttle.hpp"

namespace nudgelet::service {

template <class Details>
class ThrottledLog {
 public:
  // Writes one line: what it says, and how many occurrences it counts.
  using Write = std::function<void(const Details& details, std::size_t count)>;

  // The timer runs on `loop`, which must outlive every occurrence (the event itself may outlive
  // it: the timer belongs to its own wait, not to the event).
  ThrottledLog(boost::asio::any_io_executor loop, support::Duration interval, Write write,
               std::shared_ptr<const support::Clock> clock = support::steady_clock())
      : state_(std::make_shared<State>(std::move(loop), interval, std::move(write), std::move(clock))) {}
  ThrottledLog(const ThrottledLog&) = delete;
  ThrottledLog& operator=(const ThrottledLog&) = delete;

  ~ThrottledLog() {
    // Best effort: a line that cannot be made for want of memory is lost, the owner still ends.
    try {
      std::optional<Details> details;
      std::optional<std::size_t> count;
      {
        std::lock_guard lock(state_->mutex);
        count = state_->throttle.take_held();
        details = std::move(state_->held);
      }
      if (count && details) state_->write(*details, *count);
    } catch (...) {
    }
  }

  // Counts one occurrence, from any thread. `make_details` is called only for an occurrence that
  // is written at once or is the first held since the last line.
  template <class MakeDetails>
  void occurred(MakeDetails&& make_details) {
    std::optional<Details> now;
    std::optional<std::size_t> count;
    std::optional<support::Duration> wait;
    {
      std::lock_guard lock(state_->mutex);
      count = state_->throttle.count(state_->clock->now());
      if (count) {
        state_->held.reset();
        now.emplace(make_details());
      } else {
        if (!state_->held) state_->held.emplace(make_details());
        wait = state_->arm();
      }
    }
    if (count) state_->write(*now, *count);
    if (wait) start_timer(state_, *wait);
  }

 private:
  struct State {
    State(boost::asio::any_io_executor l, support::Duration i, Write w, std::shared_ptr<const support::Clock> c)
        : loop(std::move(l)), clock(std::move(c)), write(std::move(w)), interval(i), throttle(i) {}

    // Under the mutex: the wait until the held occurrences are due, when no timer waits for them
    // yet. `again` after a timer that came before they were due by the event's clock, which then
    // says nothing of the loop's (a clock that tests move by hand): a whole interval.
    std::optional<support::Duration> arm(bool again = false) {
      const auto due = throttle.due();
      if (timer_waiting || !due) return std::nullopt;
      timer_waiting = true;
      return again ? interval : *due - clock->now();
    }

    const boost::asio::any_io_executor loop;
    const std::shared_ptr<const support::Clock> clock;
    const Write write;
    const support::Duration interval;
    std::mutex mutex;
    support::EventThrottle throttle;
    std::optional<Details> held;  // what the line of the held occurrences says
    bool timer_waiting = false;
  };

  // The timer lives in its own wait, on the loop: made, waited on and destroyed there only. It
  // does not keep the event alive.
  static void start_timer(const std::shared_ptr<State>& state, support::Duration wait) {
    const std::weak_ptr<State> weak = state;
    auto on_loop = [weak, wait] {
      auto owner = weak.lock();
      if (!owner) return;
      try {
        auto timer = std::make_shared<boost::asio::steady_timer>(owner->loop, wait);
        timer->async_wait([timer, weak](const boost::system::error_code& ec) {
          if (ec) return;
          if (auto live = weak.lock()) on_due(live);
        });
      } catch (...) {  // no memory for the timer: the next occurrence tries again
        std::lock_guard lock(owner->mutex);
        owner->timer_waiting = false;
      }
    };
    try {
      boost::asio::post(state->loop, std::move(on_loop));
    } catch (...) {
      std::lock_guard lock(state->mutex);
      state->timer_waiting = false;
    }
  }

  static void on_due(const std::shared_ptr<State>& state) {
    std::optional<Details> details;
    std::optional<std::size_t> count;
    std::optional<support::Duration> wait;
    {
      std::lock_guard lock(state->mutex);
      state->timer_waiting = false;
      count = state->throttle.flush(state->clock->now());
      if (count) {
        details = std::move(state->held);
        state->held.reset();
      } else {
        wait = state->arm(/*again=*/true);
      }
    }
    try {
      if (count && details) state->write(*details, *count);
    } catch (...) {  // a completion handler: nothing may leave it
    }
    if (wait) start_timer(state, *wait);
  }

  std::shared_ptr<State> state_;
};

}  // namespace nudgelet::service
