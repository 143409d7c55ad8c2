// The async runtime's own failures: an exception out of a loop's machinery.

#include "service/runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <new>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "service_fixture.hpp"

namespace nudgelet::service {
namespace {

using testing::patience;

// Leaves the loop's run as an exception of Asio's own does (a failed allocation while it starts or
// completes an operation), while the runtime's task waits for something that never comes.
asio::awaitable<support::Status> wait_while_a_loop_throws(Loop failing) {
  asio::post(failing, [] { throw std::bad_alloc(); });
  asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await never.async_wait(asio::use_awaitable);
  co_return support::Status{};
}

TEST(Runtime, AnExceptionOutOfALoopEndsTheTaskWithItsErrorAndTheLoopRunsOn) {
  for (const unsigned workers : {1u, 3u}) {  // the task's own loop, and another
    SCOPED_TRACE(workers);
    auto runtime = Runtime::create(workers).value();
    const Loop failing = runtime->loops().back();
    const support::Status outcome = runtime->block_on(wait_while_a_loop_throws(failing));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().display(), std::string("event loop failed: ") + std::bad_alloc().what());

    std::promise<void> served;
    asio::post(failing, [&served] { served.set_value(); });
    EXPECT_EQ(served.get_future().wait_for(patience), std::future_status::ready);
    runtime->shutdown();
  }
}

}  // namespace
}  // namespace nudgelet::service
