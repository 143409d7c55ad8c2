#pragma once
// The server thread's async runtime: a multi-threaded io_context run by one worker per processor,
// plus a separate pool for blocking work (PEM parsing, name lookups) that coroutines reach with
// run_blocking. Destroying the runtime stops it and drops every task still on it: their sockets,
// timers and coroutine frames are destroyed, so open connections are cut.

#include <exception>
#include <future>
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
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "support/error.hpp"

namespace nudgelet::service {

namespace asio = boost::asio;

// The pool for blocking jobs, one per execution context, found through the context itself so
// that any coroutine on the runtime can reach it.
class BlockingPool : public asio::execution_context::service {
 public:
  using key_type = BlockingPool;
  static inline asio::execution_context::id id;

  explicit BlockingPool(asio::execution_context& context);
  ~BlockingPool() override;

  asio::thread_pool& pool() { return pool_; }

 private:
  void shutdown() override;
  asio::thread_pool pool_;
};

BlockingPool& blocking_pool_of(const asio::any_io_executor& executor);

// Runs `job` on the blocking pool of the awaiting coroutine's runtime and resumes the coroutine on
// its own executor with the job's value; nullopt when the job ended without one (it threw).
// (A plain function, not a coroutine: the job travels as an initiation argument.)
template <class F>
auto run_blocking(F job) {
  using R = std::invoke_result_t<F&>;
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<R>)>(
      [](auto handler, F work) {
        const asio::any_io_executor home = asio::get_associated_executor(handler);
        BlockingPool& pool = blocking_pool_of(home);
        asio::post(pool.pool(), [work = std::move(work), handler = std::move(handler), home]() mutable {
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
      asio::use_awaitable, std::move(job));
}

class Runtime {
 public:
  // `workers` 0 means one per processor (at least one).
  static support::Result<std::unique_ptr<Runtime>> create(unsigned workers = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return context_->get_executor(); }
  asio::io_context& context() { return *context_; }

  // Runs `task` on the runtime and waits on the calling thread for its value (an exception that
  // escapes the task is rethrown here).
  template <class T>
  T block_on(asio::awaitable<T> task) {
    return asio::co_spawn(*context_, std::move(task), asio::use_future).get();
  }

  // Stops the workers and drops every task still on the runtime; also done by the destructor.
  // The runtime cannot be used afterwards.
  void shutdown();

 private:
  explicit Runtime(unsigned workers);
  std::unique_ptr<asio::io_context> context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
};

}  // namespace nudgelet::service
