// The two listeners with a stand-in router: HTTP/1.1 framing, limits, malformed input, the TLS
// handshake deadline and the graceful stops.

#include "service/listener.hpp"

#include <gtest/gtest.h>

#include "service/task.hpp"
#include "service/tls_context.hpp"
#include "service_fixture.hpp"
#include "support/os_error_text.hpp"

namespace nudgelet::service {
namespace {

using namespace testing;

class ListenerTest : public ServiceTest {
 protected:
  ListenerTest() {
    options_.tls_handshake_timeout = std::chrono::milliseconds(200);
    options_.lingering_close = std::chrono::milliseconds(200);
  }

  // Starts the HTTPS listener on a free port; returns its port.
  std::uint16_t start_https() {
    auto tls = build_tls_settings(test_identity().certificate_pem, test_identity().private_key_pem).value();
    auto listener = bind_tcp_listener(runtime_->executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0)).value();
    const std::uint16_t port = listener.local_endpoint().port();
    serving_ = spawn(serve_https_on(std::move(listener), tls, handle_, echo_handler(gate_), options_));
    return port;
  }

  std::uint16_t start_http() {
    auto listener = bind_tcp_listener(runtime_->executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0)).value();
    const std::uint16_t port = listener.local_endpoint().port();
    serving_ = spawn(serve_http(std::move(listener), plain_stop_.async_wait(asio::use_awaitable), echo_handler(gate_), options_));
    return port;
  }

  std::unique_ptr<Client> connect(std::uint16_t port) { return tls_ ? Client::tls(port) : Client::plain(port); }
  std::uint16_t start() { return tls_ ? start_https() : start_http(); }
  void stop(std::optional<support::Duration> grace) {
    if (tls_)
      handle_.graceful_shutdown(grace);
    else
      plain_stop_.set();
  }

  bool tls_ = false;
  ServerOptions options_;
  HttpsServerHandle handle_;
  Event plain_stop_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::future<support::Status> serving_;
};

class BothListeners : public ListenerTest, public ::testing::WithParamInterface<bool> {
 protected:
  BothListeners() { tls_ = GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(PlainAndTls, BothListeners, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) { return param.param ? "https" : "http"; });

TEST_P(BothListeners, ServesKeepAliveRequestsWithThePeerAddress) {
  const auto port = start();
  auto client = connect(port);
  ASSERT_TRUE(client->connected());
  for (int i = 0; i < 3; ++i) {
    auto response = client->request("POST", "/v1/x?y=1", "{\"a\":1}", "content-type: application/json\r\n");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 200u);
    EXPECT_EQ(response->body(), "POST /v1/x?y=1 127.0.0.1 7 within");
    EXPECT_TRUE(response->keep_alive());
    EXPECT_EQ((*response)[http::field::content_type], "text/plain");
  }
  auto head = client->request("HEAD", "/h");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->body(), "");
  // Without a length from the router, HEAD reports the length of the body it leaves out.
  EXPECT_EQ((*head)[http::field::content_length], std::to_string(std::string("HEAD /h 127.0.0.1 0 within").size()));
}

TEST_P(BothListeners, BodiesOverTheLimitReachTheRouterFlaggedAndEndTheConnection) {
  const auto port = start();
  struct Case {
    std::string name;
    std::string raw;
    std::string expected_body;
  };
  const std::string at_limit(api::request_body_limit, 'a');
  const std::vector<Case> cases = {
      {"exactly the limit", "POST /b HTTP/1.1\r\ncontent-length: 8192\r\n\r\n" + at_limit, "POST /b 127.0.0.1 8192 within"},
      {"declared length over the limit", "POST /b HTTP/1.1\r\ncontent-length: 8193\r\n\r\n" + at_limit + "a",
       "POST /b 127.0.0.1 0 over"},
      {"chunked past the limit",
       "POST /b HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n2000\r\n" + at_limit + "\r\n1\r\nb\r\n0\r\n\r\n",
       "POST /b 127.0.0.1 8192 over"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = connect(port);
    client->send(c.raw);
    auto response = client->read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body(), c.expected_body);
    const bool over = c.expected_body.ends_with("over");
    EXPECT_EQ(response->keep_alive(), !over);
    if (over) {
      EXPECT_TRUE(client->closed_by_server());
    }
  }
}

TEST_P(BothListeners, MalformedOrOversizedHeadsAreRefusedAndOthersStillServed) {
  const auto port = start();
  struct Case {
    std::string name;
    std::string raw;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"not HTTP", "HELLO THERE\r\n\r\n", 400},
      {"bad header line", "GET / HTTP/1.1\r\nno colon here\r\n\r\n", 400},
      {"two lengths", "POST / HTTP/1.1\r\ncontent-length: 1\r\ncontent-length: 2\r\n\r\nab", 400},
      {"oversized head", "GET / HTTP/1.1\r\nx-big: " + std::string(70 * 1024, 'x') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = connect(port);
    client->send(c.raw);
    auto response = client->read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), c.status);
    EXPECT_TRUE(client->closed_by_server());
  }
  // Abrupt disconnects in the middle of a head and of a body.
  for (const std::string partial : {"GET / HT", "POST / HTTP/1.1\r\ncontent-length: 10\r\n\r\nabc"}) {
    auto client = connect(port);
    client->send(partial);
    client->socket().close();
  }
  auto client = connect(port);
  auto response = client->request("GET", "/after");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result_int(), 200u);
}

TEST_P(BothListeners, ExpectContinueIsAnsweredBeforeTheBody) {
  const auto port = start();
  auto client = connect(port);
  client->send("POST /c HTTP/1.1\r\ncontent-length: 2\r\nexpect: 100-continue\r\n\r\n");
  auto interim = client->read_response();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->result_int(), 100u);
  client->send("ok");
  auto response = client->read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body(), "POST /c 127.0.0.1 2 within");
}

TEST_P(BothListeners, IdleStopEndsServingAtOnceAndFreesThePort) {
  const auto port = start();
  auto idle = connect(port);
  ASSERT_TRUE(idle->request("GET", "/"));
  stop(std::chrono::seconds(5));
  ASSERT_TRUE(ready(serving_));
  EXPECT_TRUE(serving_.get());
  EXPECT_TRUE(idle->closed_by_server());
  EXPECT_FALSE(port_accepts(port));
  EXPECT_TRUE(port_free(port));
}

TEST_P(BothListeners, StopLetsTheRequestInProgressFinishWithConnectionClose) {
  const auto port = start();
  auto busy = connect(port);
  busy->send("GET /slow HTTP/1.1\r\nhost: t\r\n\r\n");
  ASSERT_TRUE(gate_->wait_entered());
  stop(std::chrono::seconds(10));
  // No new connection is accepted while the old one finishes.
  EXPECT_TRUE(wait_until_refusing(port));
  EXPECT_NE(serving_.wait_for(std::chrono::milliseconds(100)), std::future_status::ready);
  gate_->open();
  auto response = busy->read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result_int(), 200u);
  EXPECT_FALSE(response->keep_alive());
  ASSERT_TRUE(ready(serving_));
  EXPECT_TRUE(serving_.get());
}

TEST_F(ListenerTest, HttpsCutsConnectionsStillOpenAfterTheGracePeriod) {
  tls_ = true;
  const auto port = start();
  auto busy = connect(port);
  busy->send("GET /slow HTTP/1.1\r\nhost: t\r\n\r\n");
  ASSERT_TRUE(gate_->wait_entered());
  stop(std::chrono::milliseconds(100));
  ASSERT_TRUE(ready(serving_));
  EXPECT_TRUE(serving_.get());
  // Cut while the handler still runs: the client gets no reply.
  EXPECT_FALSE(busy->read_response());
  gate_->open();
}

TEST_F(ListenerTest, StopAskedBeforeServingTakesEffectAsSoonAsItStarts) {
  tls_ = true;
  handle_.graceful_shutdown(std::chrono::seconds(5));
  start();
  ASSERT_TRUE(ready(serving_));
  EXPECT_TRUE(serving_.get());
}

TEST_F(ListenerTest, HandshakeNotCompletedInTimeIsClosed) {
  tls_ = true;
  const auto port = start();
  auto silent = Client::plain(port);  // TCP only: never starts the handshake
  ASSERT_TRUE(silent->connected());
  EXPECT_TRUE(silent->closed_by_server());
  // Others are served meanwhile and afterwards.
  auto client = connect(port);
  ASSERT_TRUE(client->connected());
  EXPECT_TRUE(client->request("GET", "/"));
}

TEST_F(ListenerTest, ConnectionsRunInParallelAlsoWhenTheListenerRunsOnAStrand) {
  // As in a server run, where each listener is a task on a strand of its own.
  auto tls = build_tls_settings(test_identity().certificate_pem, test_identity().private_key_pem).value();
  auto listener = bind_tcp_listener(runtime_->executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0)).value();
  const std::uint16_t port = listener.local_endpoint().port();
  auto task = TaskHandle::spawn(runtime_->executor(), [](auto l, auto t, auto h, auto r, auto o) -> asio::awaitable<void> {
    (void)co_await serve_https_on(std::move(l), std::move(t), std::move(h), std::move(r), std::move(o));
  }(std::move(listener), tls, handle_, echo_handler(gate_), options_));
  auto first = Client::tls(port);
  auto second = Client::tls(port);
  first->send("GET /slow HTTP/1.1\r\nhost: t\r\n\r\n");
  second->send("GET /slow HTTP/1.1\r\nhost: t\r\n\r\n");
  EXPECT_TRUE(gate_->wait_entered(2));  // both handlers at the gate at once
  gate_->open();
  EXPECT_TRUE(first->read_response());
  EXPECT_TRUE(second->read_response());
  handle_.graceful_shutdown(std::chrono::seconds(1));
  auto joined = spawn(task.join());
  EXPECT_TRUE(ready(joined));
}

TEST_F(ListenerTest, HttpsBindFailureIsTheListenersError) {
  asio::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto tls = build_tls_settings(test_identity().certificate_pem, test_identity().private_key_pem).value();
  auto result = spawn(serve_https(taken.local_endpoint(), tls, handle_, echo_handler(), options_));
  ASSERT_TRUE(ready(result));
  auto outcome = result.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().display(), nudgelet::testing::address_in_use_text());
}

TEST_F(ListenerTest, PlainHttpWaitsForBusyConnectionsWithoutLimit) {
  const auto port = start();
  auto busy = connect(port);
  busy->send("GET /slow HTTP/1.1\r\nhost: t\r\n\r\n");
  ASSERT_TRUE(gate_->wait_entered());
  stop(std::nullopt);
  EXPECT_NE(serving_.wait_for(std::chrono::milliseconds(300)), std::future_status::ready);
  gate_->open();
  auto response = busy->read_response();
  ASSERT_TRUE(response);
  EXPECT_FALSE(response->keep_alive());
  ASSERT_TRUE(ready(serving_));
}

}  // namespace
}  // namespace nudgelet::service
