// The stop controls: the one-shot channel, the HTTPS handle, the plain-HTTP flag and the
// forwarder between them.

#include "service/shutdown.hpp"

#include <gtest/gtest.h>

#include "service_fixture.hpp"

namespace nudgelet::service {
namespace {

using testing::ServiceTest;

class ShutdownTest : public ServiceTest {};

asio::awaitable<bool> waited(ShutdownSignal signal) {
  co_await signal.wait();
  co_return true;
}

TEST_F(ShutdownTest, SendingAndReleasingTheSenderBothMeanStop) {
  for (const bool send : {true, false}) {
    auto channel = make_shutdown_channel();
    auto done = spawn(waited(channel.signal));
    EXPECT_NE(done.wait_for(std::chrono::milliseconds(20)), std::future_status::ready);
    if (send) {
      channel.sender.send();
    } else {
      auto released = std::move(channel.sender);  // goes out of scope without sending
    }
    ASSERT_TRUE(ready(done));
  }
}

TEST_F(ShutdownTest, TheHttpsHandleRemembersTheFirstStopAndItsGrace) {
  HttpsServerHandle handle;
  handle.graceful_shutdown(std::chrono::seconds(5));
  handle.graceful_shutdown(std::nullopt);
  auto grace = spawn(handle.stop_requested());
  ASSERT_TRUE(ready(grace));
  EXPECT_EQ(grace.get(), std::optional<support::Duration>(std::chrono::seconds(5)));
}

asio::awaitable<bool> http_stopped(std::unique_ptr<HttpStopReceiver> receiver) {
  co_await wait_for_http_stop(std::move(receiver));
  co_return true;
}

TEST_F(ShutdownTest, WaitForHttpStopCompletesOnTheFlagOrOnTheSendersRelease) {
  {  // already true
    auto flag = HttpStopFlag::create();
    flag.sender->set(true);
    auto done = spawn(http_stopped(std::move(flag.receiver)));
    ASSERT_TRUE(ready(done));
  }
  {  // set later
    auto flag = HttpStopFlag::create();
    auto done = spawn(http_stopped(std::move(flag.receiver)));
    EXPECT_NE(done.wait_for(std::chrono::milliseconds(20)), std::future_status::ready);
    flag.sender->set(true);
    ASSERT_TRUE(ready(done));
  }
  {  // sender released without setting
    auto flag = HttpStopFlag::create();
    auto done = spawn(http_stopped(std::move(flag.receiver)));
    flag.sender.reset();
    ASSERT_TRUE(ready(done));
  }
  {  // a value set when nobody listens is not kept and nothing fails
    auto flag = HttpStopFlag::create();
    flag.receiver.reset();
    flag.sender->set(true);
  }
}

TEST_F(ShutdownTest, ForwardShutdownAsksHttpsWithTheGraceThenSetsTheFlag) {
  auto channel = make_shutdown_channel();
  HttpsServerHandle handle;
  auto flag = HttpStopFlag::create();
  auto forwarding = spawn(forward_shutdown(handle, std::move(flag.sender), channel.signal, std::chrono::milliseconds(1234)));
  EXPECT_NE(forwarding.wait_for(std::chrono::milliseconds(20)), std::future_status::ready);
  EXPECT_FALSE(handle.stop_was_requested());
  channel.sender.send();
  ASSERT_TRUE(ready(forwarding));
  EXPECT_TRUE(handle.stop_was_requested());
  EXPECT_TRUE(flag.receiver->value());
  auto grace = spawn(handle.stop_requested());
  ASSERT_TRUE(ready(grace));
  EXPECT_EQ(grace.get(), std::optional<support::Duration>(std::chrono::milliseconds(1234)));
}

TEST_F(ShutdownTest, ACancelledForwarderEndsWithoutForwarding) {
  auto channel = make_shutdown_channel();
  HttpsServerHandle handle;
  auto flag = HttpStopFlag::create();
  testing::TestTask task(runtime_->executor(), forward_shutdown(handle, std::move(flag.sender), channel.signal));
  task.cancel();
  ASSERT_TRUE(task.join());
  EXPECT_FALSE(handle.stop_was_requested());
}

}  // namespace
}  // namespace nudgelet::service
