#pragma once
// The server thread's async runtime: one event loop per worker thread, each an io_context run by
// that thread alone (so Asio drops its locking), plus one pool for work that blocks (text pacing,
// child programs, name lookups, PEM parsing), which coroutines reach with run_blocking. A
// connection stays on the loop that accepted it for its whole life. Destroying the runtime stops
// it and drops every task still on it: their sockets, timers and coroutine frames are destroyed,
// so open connections are cut. An exception out of a loop's own machinery (Asio failing to
// allocate as it starts or completes an operation) does not end its thread: the loop runs on,
// and the task the runtime waits for ends with that failure.

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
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

// Marks the runtime that runs `executor` failed, as a loop does when an exception leaves its
// run: block_on ends with `failure`. Nothing for an io_context outside any runtime.
void report_loop_failure(const asio::any_io_executor& executor, std::exception_ptr failure) noexcept;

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
          // A job of the pool: an exception leaving it would end the program.
          try {
            asio::post(home, [handler = std::move(handler), result = std::move(result)]() mutable {
              std::move(handler)(std::move(result));
            });
          } catch (...) {  // the awaiting coroutine cannot be resumed
            report_loop_failure(home, std::current_exception());
          }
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

  // Runs `task` on the first loop and waits on the calling thread for its status (an exception
  // that escapes the task is rethrown here). Should a loop fail meanwhile, whatever waited for the
  // operation that failed is lost: the wait ends at once with that failure ("event loop failed:
  // " and its text), and the task is left to be dropped with the runtime.
  support::Status block_on(asio::awaitable<support::Status> task);

  // Stops the loops and drops every task still on them; also done by the destructor. The
  // runtime cannot be used afterwards.
  void shutdown();

 private:
  explicit Runtime(unsigned workers);
  friend void report_loop_failure(const asio::any_io_executor& executor, std::exception_ptr failure) noexcept;
  // The body of a loop's thread: runs the loop until it is stopped, whatever leaves its run.
  void run_loop(asio::io_context& loop);
  void loop_failed(std::exception_ptr failure) noexcept;

  std::mutex mutex_;
  std::condition_variable changed_;  // a task that block_on waits for ended, or a loop failed
  std::exception_ptr loop_failure_;  // the first, under the mutex
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<asio::executor_work_guard<Loop>> work_;
  std::unique_ptr<asio::thread_pool> pool_;
  std::vector<std::thread> threads_;
};

}  // namespace nudgelet::service
