#include "service/runtime.hpp"

#include <algorithm>
#include <system_error>

#include "platform/os_sockets.hpp"

namespace nudgelet::service {

namespace {

// Blocking jobs are few and mostly short: PEM parsing, a name lookup, commands that pace text or
// run a child program.
constexpr unsigned blocking_threads = 4;

// Installed in every loop of a runtime: how a coroutine on it finds the other loops and the pool.
class RuntimeLink : public asio::execution_context::service {
 public:
  using key_type = RuntimeLink;
  static inline asio::execution_context::id id;
  RuntimeLink(asio::execution_context& context, Runtime* owner, std::vector<Loop> all_loops,
              asio::thread_pool* blocking)
      : asio::execution_context::service(context), runtime(owner), loops(std::move(all_loops)), pool(blocking) {}
  // Never made this way (the runtime installs the link before anything looks for it).
  explicit RuntimeLink(asio::execution_context& context) : asio::execution_context::service(context) {}
  Runtime* runtime = nullptr;
  std::vector<Loop> loops;
  asio::thread_pool* pool = nullptr;

 private:
  void shutdown() override {}
};

// The pool of an io_context that belongs to no runtime.
class OwnBlockingPool : public asio::execution_context::service {
 public:
  using key_type = OwnBlockingPool;
  static inline asio::execution_context::id id;
  explicit OwnBlockingPool(asio::execution_context& context) : asio::execution_context::service(context), pool(2) {}
  asio::thread_pool pool;

 private:
  void shutdown() override {
    pool.stop();
    pool.join();
  }
};

asio::execution_context& context_of(const asio::any_io_executor& executor) {
  return asio::query(executor, asio::execution::context);
}

}  // namespace

std::vector<Loop> loops_of(const asio::any_io_executor& executor) {
  asio::execution_context& context = context_of(executor);
  if (asio::has_service<RuntimeLink>(context)) {
    std::vector<Loop> loops = asio::use_service<RuntimeLink>(context).loops;
    // The caller's own loop first.
    auto own = std::find_if(loops.begin(), loops.end(), [&](const Loop& l) { return &l.context() == &context; });
    if (own != loops.end()) std::rotate(loops.begin(), own, own + 1);
    return loops;
  }
  return {static_cast<asio::io_context&>(context).get_executor()};
}

asio::thread_pool& blocking_pool_of(const asio::any_io_executor& executor) {
  asio::execution_context& context = context_of(executor);
  if (asio::has_service<RuntimeLink>(context)) return *asio::use_service<RuntimeLink>(context).pool;
  return asio::use_service<OwnBlockingPool>(context).pool;
}

Runtime::Runtime(unsigned workers) : pool_(std::make_unique<asio::thread_pool>(blocking_threads)) {
  loops_.reserve(workers);
  // Concurrency hint 1: each loop is run by one thread only, so Asio leaves out its locks.
  for (unsigned i = 0; i < workers; ++i) loops_.push_back(std::make_unique<asio::io_context>(1));
  const std::vector<Loop> all = loops();
  for (auto& loop : loops_) {
    asio::make_service<RuntimeLink>(*loop, this, all, pool_.get());
    work_.push_back(asio::make_work_guard(loop->get_executor()));
  }
  threads_.reserve(workers);
  try {
    for (auto& loop : loops_) threads_.emplace_back([this, context = loop.get()] { run_loop(*context); });
  } catch (...) {
    shutdown();
    throw;
  }
}

void Runtime::run_loop(asio::io_context& loop) {
  // Asio lets a loop run again after an exception left it; what waited for the operation that
  // failed is lost, so the runtime's task ends with the failure (block_on), and everything else
  // goes on until the runtime is shut down.
  for (;;) {
    try {
      loop.run();
      return;
    } catch (...) {
      loop_failed(std::current_exception());
    }
  }
}

void Runtime::loop_failed(std::exception_ptr failure) noexcept {
  try {
    std::lock_guard lock(mutex_);
    if (!loop_failure_) loop_failure_ = std::move(failure);
  } catch (...) {  // the mutex itself failed: the runtime is beyond reporting anything
    return;
  }
  changed_.notify_all();
}

void report_loop_failure(const asio::any_io_executor& executor, std::exception_ptr failure) noexcept {
  asio::execution_context& context = context_of(executor);
  if (asio::has_service<RuntimeLink>(context))
    asio::use_service<RuntimeLink>(context).runtime->loop_failed(std::move(failure));
}

support::Status Runtime::block_on(asio::awaitable<support::Status> task) {
  struct Outcome {
    bool ended = false;
    std::exception_ptr thrown;
    std::optional<support::Status> status;
  };
  auto outcome = std::make_shared<Outcome>();
  // The completion runs on the first loop, while the runtime runs (its handlers are dropped
  // unrun when it shuts down).
  asio::co_spawn(executor(), std::move(task), [this, outcome](std::exception_ptr thrown, support::Status status) {
    {
      std::lock_guard lock(mutex_);
      outcome->thrown = std::move(thrown);
      outcome->status.emplace(std::move(status));
      outcome->ended = true;
    }
    changed_.notify_all();
  });
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return outcome->ended || loop_failure_; });
  if (outcome->ended) {
    if (outcome->thrown) std::rethrow_exception(outcome->thrown);
    return std::move(*outcome->status);
  }
  const std::exception_ptr failure = loop_failure_;
  lock.unlock();
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return support::fail(std::string("event loop failed: ") + e.what());
  } catch (...) {
    return support::fail("event loop failed: unknown exception");
  }
}

std::vector<Loop> Runtime::loops() const {
  std::vector<Loop> all;
  all.reserve(loops_.size());
  for (const auto& loop : loops_) all.push_back(loop->get_executor());
  return all;
}

support::Result<std::unique_ptr<Runtime>> Runtime::create(unsigned workers) {
  // Each further loop serves the listeners on a socket of its own on their port, which needs a
  // system that lets listening sockets share a port; without one, the first loop serves them all.
  if (workers == 0)
    workers = platform::listening_ports_can_be_shared() ? std::max(1u, std::thread::hardware_concurrency()) : 1;
  try {
    return std::unique_ptr<Runtime>(new Runtime(workers));
  } catch (const std::system_error& e) {
    return support::fail(support::Error::os(e.code().value(), support::ErrorKind::Other, e.what()));
  } catch (const std::exception& e) {
    return support::fail(support::Error::other(e.what()));
  }
}

void Runtime::shutdown() {
  if (loops_.empty()) return;
  work_.clear();
  for (auto& loop : loops_) loop->stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  // Blocking jobs still running are waited for; what they post back to the loops is queued there
  // and dropped with them. Jobs not started are dropped with the pool, before the loops whose
  // tasks they refer to.
  pool_->stop();
  pool_->join();
  pool_.reset();
  // Destroying a loop destroys every handler still queued or pending there without running it:
  // the coroutine frames of its tasks go with them, and so do their sockets and timers. The first
  // loop, where the listeners live, goes last.
  while (!loops_.empty()) loops_.pop_back();
}

Runtime::~Runtime() { shutdown(); }

}  // namespace nudgelet::service
