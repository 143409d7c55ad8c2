#include "service/runtime.hpp"

#include <algorithm>
#include <system_error>

namespace nudgelet::service {

namespace {
// Blocking jobs are few and short (PEM parsing, one name lookup per run).
constexpr unsigned blocking_threads = 2;
}  // namespace

BlockingPool::BlockingPool(asio::execution_context& context)
    : asio::execution_context::service(context), pool_(blocking_threads) {}

BlockingPool::~BlockingPool() = default;

void BlockingPool::shutdown() {
  pool_.stop();
  pool_.join();
}

BlockingPool& blocking_pool_of(const asio::any_io_executor& executor) {
  return asio::use_service<BlockingPool>(asio::query(executor, asio::execution::context));
}

Runtime::Runtime(unsigned workers) : context_(std::make_unique<asio::io_context>(static_cast<int>(workers))) {
  work_.emplace(context_->get_executor());
  // Created up front so that the pool is shut down before the I/O services it posts back to.
  asio::use_service<BlockingPool>(*context_);
  workers_.reserve(workers);
  try {
    for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { context_->run(); });
  } catch (...) {
    shutdown();
    throw;
  }
}

support::Result<std::unique_ptr<Runtime>> Runtime::create(unsigned workers) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  try {
    return std::unique_ptr<Runtime>(new Runtime(workers));
  } catch (const std::system_error& e) {
    return support::fail(support::Error::os(e.code().value(), support::ErrorKind::Other, e.what()));
  } catch (const std::exception& e) {
    return support::fail(support::Error::other(e.what()));
  }
}

void Runtime::shutdown() {
  if (!context_) return;
  work_.reset();
  context_->stop();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
  // Destroying the context destroys every handler still queued or pending without running it:
  // the coroutine frames of the tasks go with them, and so do their sockets and timers.
  context_.reset();
}

Runtime::~Runtime() { shutdown(); }

}  // namespace nudgelet::service
