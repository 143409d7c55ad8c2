#pragma once
// The server thread's async runtime: one event loop per worker thread, each an io_context run by
// that thread alone (so Asio drops its locking), plus one pool for work that blocks (text pacing,
// child programs, name lookups, PEM parsing), which coroutines reach with run_blocking. A
// connection stays on the loop that accepted it for its whole life. Destroying the runtime stops
// it and drops every task still on it: their sockets, timers and coroutine frames are destroyed,
// so open connections are cut.

#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "support/error.hpp"

namespace nudgelet::service {

namespace asio = boost::asio;

// The executor of one event loop.
using Loop = asio::io_context::executor_type;

// The event loops of the runtime that runs `executor`, the executor's own loop first; just that
// loop when it is an io_context outside any runtime.
std::vector<Loop> loops_of(const asio::any_io_executor& executor);

// The pool for blocking jobs of the runtime that runs `executor` (an io_context outside any
// runtime gets a small pool of its own).
asio::thread_pool& blocking_pool_of(const asio::any_io_executor& executor);

// Runs `job` on the blocking pool of the awaiting coroutine's runtime and resumes the coroutine on
// its own executor with the job's value; nullopt when the job ended without one (it threw).
// (A plain function, not a coroutine: the job travels as an initiation argument.)
template <class F, class Token = asio::use_awaitable_t<>>
auto run_blocking(F job, Token token = {}) {
  using R = std::invoke_result_t<F&>;
  return asio::async_initiate<Token, void(std::optional<R>)>(
      [](auto handler, F work) {
        auto home = asio::get_associated_executor(handler);
        asio::post(blocking_pool_of(home), [work = std::move(work), handler = std::move(handler), home]() mutable {
          std::optional<R> result;
          try {
            result.emplace(work());
          } catch (...) {
          }
          asio::post(home, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      token, std::move(job));
}

class Runtime {
 public:
  // `workers` 0 means one per processor (at least one) where listening sockets can share a port,
  // and one loop where they cannot (Windows): only the first loop would serve there.
  static support::Result<std::unique_ptr<Runtime>> create(unsigned workers = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The first loop, where a server run starts.
  Loop executor() { return loops_.front()->get_executor(); }
  std::vector<Loop> loops() const;
  asio::thread_pool& blocking_pool() { return *pool_; }

  // Runs `task` on the first loop and waits on the calling thread for its value (an exception
  // that escapes the task is rethrown here).
  template <class T, class E>
  T block_on(asio::awaitable<T, E> task) {
    return asio::co_spawn(executor(), std::move(task), asio::use_future).get();
  }

  // Stops the loops and drops every task still on them; also done by the destructor. The
  // runtime cannot be used afterwards.
  void shutdown();

 private:
  explicit Runtime(unsigned workers);
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<asio::executor_work_guard<Loop>> work_;
  std::unique_ptr<asio::thread_pool> pool_;
  std::vector<std::thread> threads_;
};

}  // namespace nudgelet::service
