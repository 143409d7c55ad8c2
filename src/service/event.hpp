#pragma once
// A one-shot event that coroutines on any executor can wait for and any thread can set. Once set
// it stays set: later waits complete at once. A wait honours per-operation cancellation (a
// cancelled wait completes with operation_aborted), so tasks blocked on it can be cancelled.
// The event needs no executor of its own, so it can be made before a runtime exists.
//
// A pending wait belongs to the runtime of its waiter like any other pending operation: when
// that runtime shuts down, the wait is dropped with it (its coroutine frame destroyed, never
// resumed), and setting the event afterwards touches nothing of the gone runtime.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace nudgelet::service {

namespace event_detail {

using Signature = void(boost::system::error_code);
using Handler = boost::asio::any_completion_handler<Signature>;

struct Waiter {
  std::uint64_t id;
  boost::asio::any_io_executor executor;
  Handler handler;
};

struct State {
  std::mutex mutex;
  bool set = false;
  std::uint64_t next_id = 0;
  std::vector<Waiter> waiters;

  // The waiter with this id, taken out; nothing when it has been taken already.
  std::optional<Waiter> take(std::uint64_t id) {
    std::lock_guard lock(mutex);
    for (auto it = waiters.begin(); it != waiters.end(); ++it) {
      if (it->id == id) {
        std::optional<Waiter> found(std::move(*it));
        waiters.erase(it);
        return found;
      }
    }
    return std::nullopt;
  }
};

// Per execution context: the waits pending there, dropped when the context shuts down.
class Registry : public boost::asio::execution_context::service {
 public:
  using key_type = Registry;
  static inline boost::asio::execution_context::id id;
  explicit Registry(boost::asio::execution_context& context) : boost::asio::execution_context::service(context) {}

  // False once the context has shut down: the wait must then be dropped.
  bool add(const std::shared_ptr<State>& state, std::uint64_t waiter) {
    std::lock_guard lock(mutex_);
    if (shut_down_) return false;
    entries_.push_back({state, waiter});
    return true;
  }
  void remove(const State* state, std::uint64_t waiter) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->waiter == waiter && it->state.lock().get() == state) {
        entries_.erase(it);
        return;
      }
    }
  }

 private:
  void shutdown() override {
    std::vector<Entry> entries;
    {
      std::lock_guard lock(mutex_);
      shut_down_ = true;
      entries.swap(entries_);
    }
    for (auto& e : entries) {
      if (auto s = e.state.lock()) {
        auto dropped = s->take(e.waiter);  // destroyed here, without running
      }
    }
  }

  struct Entry {
    std::weak_ptr<State> state;
    std::uint64_t waiter;
  };
  std::mutex mutex_;
  bool shut_down_ = false;
  std::vector<Entry> entries_;
};

inline Registry& registry_of(const boost::asio::any_io_executor& executor) {
  return boost::asio::use_service<Registry>(boost::asio::query(executor, boost::asio::execution::context));
}

// Runs the handler on its own executor, never inside set() or the initiation.
inline void complete(Waiter waiter, boost::system::error_code ec) {
  boost::asio::post(waiter.executor, [h = std::move(waiter.handler), ec]() mutable {
    // The cancellation slot belongs to the waiter; clear it where the waiter runs.
    auto slot = boost::asio::get_associated_cancellation_slot(h);
    if (slot.is_connected()) slot.clear();
    std::move(h)(ec);
  });
}

}  // namespace event_detail

class Event {
 public:
  Event() : state_(std::make_shared<event_detail::State>()) {}

  // Sets the event and wakes every waiter; a second call changes nothing.
  void set() const {
    std::vector<event_detail::Waiter> woken;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->set) return;
      state_->set = true;
      woken.swap(state_->waiters);
    }
    for (auto& w : woken) {
      event_detail::registry_of(w.executor).remove(state_.get(), w.id);
      event_detail::complete(std::move(w), {});
    }
  }

  bool is_set() const {
    std::lock_guard lock(state_->mutex);
    return state_->set;
  }

  // Completes with no error once the event is set, or with operation_aborted when cancelled.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto async_wait(Token&& token = {}) const {
    return boost::asio::async_initiate<Token, event_detail::Signature>(
        [state = state_](auto raw_handler) { start_wait(state, std::move(raw_handler)); }, token);
  }

 private:
  template <class H>
  static void start_wait(const std::shared_ptr<event_detail::State>& state, H raw_handler) {
    using namespace event_detail;
    boost::asio::any_io_executor executor = boost::asio::get_associated_executor(raw_handler);
    // Erase first: the erased handler takes over the caller's cancellation slot and offers a
    // slot of its own, which is where this wait's cancellation handler goes.
    Handler handler(std::move(raw_handler));
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    std::unique_lock lock(state->mutex);
    if (state->set) {
      lock.unlock();
      complete(Waiter{0, std::move(executor), std::move(handler)}, {});
      return;
    }
    const std::uint64_t id = state->next_id++;
    Registry& registry = registry_of(executor);
    if (!registry.add(state, id)) return;  // the runtime is gone: drop the wait
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<State>(state), id, &registry](boost::asio::cancellation_type type) {
        if (type == boost::asio::cancellation_type::none) return;
        auto s = weak.lock();
        if (!s) return;
        if (auto found = s->take(id)) {
          registry.remove(s.get(), id);
          complete(std::move(*found), boost::asio::error::operation_aborted);
        }
      });
    }
    state->waiters.push_back(Waiter{id, std::move(executor), std::move(handler)});
  }

  std::shared_ptr<event_detail::State> state_;
};

}  // namespace nudgelet::service
