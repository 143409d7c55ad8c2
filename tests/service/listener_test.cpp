// The two listeners with a stand-in router: HTTP/1.1 framing, limits, malformed input, the TLS
// handshake deadline, the graceful stops and the peer address that requests carry.

#include "service/listener.hpp"

#include <gtest/gtest.h>
#ifdef __linux__
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>

#include "platform/os_sockets.hpp"
#include "service/tls_context.hpp"
#include "service_fixture.hpp"
#include "support/log.hpp"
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
    serving_ = spawn(serve_https_on(std::move(listener), tls, handle_, handler(), options_, caps_));
    return port;
  }

  std::uint16_t start_http() {
    auto listener = bind_tcp_listener(runtime_->executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0)).value();
    const std::uint16_t port = listener.local_endpoint().port();
    serving_ = spawn(
        serve_http(std::move(listener), wait_for_http_stop(std::move(plain_stop_.receiver)), handler(), options_, caps_));
    return port;
  }

  // The echo router (unless handler_ is set); with may_block_ set, only the requests it picks go
  // to the blocking pool.
  std::shared_ptr<const RequestHandler> handler() const { return handler_ ? handler_ : echo_handler(gate_, may_block_); }

  std::unique_ptr<Client> connect(std::uint16_t port) { return tls_ ? Client::tls(port) : Client::plain(port); }
  std::uint16_t start() { return tls_ ? start_https() : start_http(); }
  void stop(std::optional<support::Duration> grace) {
    if (tls_)
      handle_.graceful_shutdown(grace);
    else
      plain_stop_.sender->set(true);
  }

  bool tls_ = false;
  ServerOptions options_;
  HttpsServerHandle handle_;
  HttpStopFlag plain_stop_ = HttpStopFlag::create();
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::function<bool(const api::Request&)> may_block_;
  std::shared_ptr<const RequestHandler> handler_;
  std::shared_ptr<ConnectionCaps> caps_;  // none: the listener's own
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
  // HEAD reports the length of the body it leaves out.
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

TEST_P(BothListeners, ARequestThatBlocksLeavesItsLoopToTheOtherConnections) {
  runtime_ = Runtime::create(1).value();  // every connection on the one loop
  may_block_ = [](const api::Request& r) { return r.target == "/slow"; };
  const auto port = start();
  auto blocked = connect(port);
  blocked->send("GET /slow HTTP/1.1\r\nhost: t\r\n\r\n");
  ASSERT_TRUE(gate_->wait_entered());
  // Answered on the loop while the other request waits at the gate.
  auto other = connect(port);
  auto answered = other->request("GET", "/fast");
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->body(), "GET /fast 127.0.0.1 0 within");
  gate_->open();
  auto released = blocked->read_response();
  ASSERT_TRUE(released);
  EXPECT_EQ(released->body(), "GET /slow 127.0.0.1 0 within");
  stop(std::chrono::seconds(5));
  ASSERT_TRUE(ready(serving_));
}

TEST_P(BothListeners, AConnectionOverTheAddressCapIsClosedAtOnceAndOtherAddressesAreServed) {
  support::log::Capture log;
  options_.max_connections_per_address = 2;
  const auto port = start();
  const auto open = [&](const std::string& source) {
    return tls_ ? Client::tls(port, "http/1.1", source) : Client::plain(port, source);
  };
  const auto served = [](Client& client) {
    const auto response = client.connected() ? client.request("GET", "/") : std::nullopt;
    return response && response->result_int() == 200u;
  };
  auto first = open("127.0.0.1");
  auto second = open("127.0.0.1");
  ASSERT_TRUE(served(*first));
  ASSERT_TRUE(served(*second));
  auto third = open("127.0.0.1");
  EXPECT_TRUE(!third->connected() || third->closed_by_server());
  auto other = open("127.0.0.2");
  EXPECT_TRUE(served(*other));
  const auto warned = log.find("too many connections from one address; closing new ones");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, support::log::Level::Warn);
  EXPECT_EQ(warned[0].field("address"), "127.0.0.1");
  EXPECT_EQ(warned[0].field("connections"), "2");

  // A connection that ends gives its place back.
  first.reset();
  bool admitted = false;
  for (auto until = std::chrono::steady_clock::now() + patience; !admitted && std::chrono::steady_clock::now() < until;) {
    auto again = open("127.0.0.1");
    admitted = served(*again);
    if (!admitted) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(admitted);
  stop(std::chrono::seconds(5));
  ASSERT_TRUE(ready(serving_));
}

// The loops that serve a listener: every loop of the runtime where listening sockets can share a
// port, else the first alone.
std::size_t serving_loops(Runtime& runtime) {
  return platform::listening_ports_can_be_shared() ? runtime.loops().size() : 1;
}

#ifdef __linux__
// The listening sockets on a TCP port of this host, as the kernel lists them.
std::size_t listening_sockets(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  std::size_t listening = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const auto colon = local.find(':');
    if (colon != std::string::npos && std::stoul(local.substr(colon + 1), nullptr, 16) == port && state == "0A")
      ++listening;
  }
  return listening;
}
#endif

TEST_P(BothListeners, AConnectionThatFailsToStartIsClosedAndLoggedAndTheListenerGoesOn) {
  support::log::Capture log;
  options_.refusal_log_interval = std::chrono::milliseconds(200);
  caps_ = ConnectionCaps::for_options(options_, std::nullopt, runtime_->executor());
  // More failures than there are loops: each used to end the loop it came to.
  const int to_fail = 3 * static_cast<int>(serving_loops(*runtime_));
  auto fail_left = std::make_shared<std::atomic<int>>(to_fail);
  auto failed = std::make_shared<std::atomic<int>>(0);
  auto faults = std::make_shared<ListenerFaults>();
  faults->making_stream = [fail_left, failed] {
    int left = fail_left->load();
    while (left > 0 && !fail_left->compare_exchange_weak(left, left - 1)) {
    }
    if (left == 0) return;
    ++*failed;
    throw std::bad_alloc();
  };
  options_.faults = faults;
  const auto port = start();
  const auto failed_in_all = [&] { return failed->load(); };
  const auto began = std::chrono::steady_clock::now();

  for (int attempt = 0; failed_in_all() < to_fail && attempt < 2 * to_fail; ++attempt) {
    auto client = connect(port);
    EXPECT_TRUE(!client->connected() || client->closed_by_server());
  }
  ASSERT_EQ(failed_in_all(), to_fail);
  // Each gave its place under the caps back.
  EXPECT_TRUE(eventually([&] { return caps_->open() == 0; }));
  for (std::size_t i = 0; i < 2 * serving_loops(*runtime_); ++i) {
    auto client = connect(port);
    ASSERT_TRUE(client->connected());
    const auto response = client->request("GET", "/");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 200u);
  }
#ifdef __linux__
  EXPECT_EQ(listening_sockets(port), serving_loops(*runtime_));
#endif

  // Those held back are written as their interval ends, with no failure after them.
  const auto written = [&] { return log.find("failed to start a connection; closing it"); };
  const auto counted = [&] {
    int sum = 0;
    for (const auto& event : written()) sum += std::stoi(event.field("failed").value_or("0"));
    return sum;
  };
  ASSERT_TRUE(eventually([&] { return counted() == to_fail; })) << counted();
  const auto events = written();
  // The first at once, then at most one per interval.
  const auto intervals = (std::chrono::steady_clock::now() - began) / options_.refusal_log_interval;
  EXPECT_LE(events.size(), static_cast<std::size_t>(intervals) + 1);
  EXPECT_EQ(events.front().field("failed"), "1");
  for (const auto& event : events) {
    EXPECT_EQ(event.level, support::log::Level::Error);
    EXPECT_EQ(event.target, "nudgelet_companion::service");
    ASSERT_EQ(event.fields.size(), 2u);
    EXPECT_EQ(event.fields[0], std::make_pair(std::string("error"), std::string(std::bad_alloc().what())));
    EXPECT_EQ(event.fields[1].first, "failed");
  }
  stop(std::chrono::seconds(5));
  ASSERT_TRUE(ready(serving_));
  EXPECT_TRUE(serving_.get());
}

TEST_P(BothListeners, AnAcceptLoopThatFailsEndsServingWithItsErrorAndClosesTheOtherSockets) {
  options_.faults = first_accept_loop_failing("no memory for the accept loop");
  const auto port = start();
  ASSERT_TRUE(ready(serving_));
  const auto outcome = serving_.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().display(), "failed to accept connections: no memory for the accept loop");
  EXPECT_FALSE(port_accepts(port));
  EXPECT_TRUE(port_free(port));
}

TEST_P(BothListeners, AnAcceptThatMayPassIsLoggedAndRetriedAndASocketThatCanNoLongerAcceptEndsServing) {
  support::log::Capture log;
  options_.https_accept_retry = options_.http_accept_retry = std::chrono::milliseconds(20);
  options_.refusal_log_interval = std::chrono::milliseconds(200);
  // The socket layer's own codes: EMFILE and EINVAL, WSAEMFILE and WSAEINVAL on Windows.
  const int no_descriptors = static_cast<int>(asio::error::no_descriptors);
  const int invalid = static_cast<int>(asio::error::invalid_argument);
  auto short_of_descriptors = std::make_shared<std::atomic<int>>(6);
  auto dead = std::make_shared<std::atomic<bool>>(false);
  auto faults = std::make_shared<ListenerFaults>();
  faults->failing_accept = [=]() -> std::optional<int> {
    if (dead->load()) return invalid;
    if (short_of_descriptors->fetch_sub(1) > 0) return no_descriptors;
    return std::nullopt;
  };
  options_.faults = faults;
  const auto port = start();

  // No descriptors for a while: each loop pauses and tries again, and then serves.
  ASSERT_TRUE(eventually([&] { return short_of_descriptors->load() < 0; }));
  auto client = connect(port);
  ASSERT_TRUE(client->connected());
  const auto response = client->request("GET", "/");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result_int(), 200u);
  // Logged on either listener, at most once per interval, all of them counted.
  const auto counted = [&] {
    int sum = 0;
    for (const auto& event : log.find("failed to accept a connection")) {
      EXPECT_EQ(event.level, support::log::Level::Error);
      EXPECT_EQ(event.field("error"), nudgelet::testing::os_error_text(24, 10024));  // EMFILE, WSAEMFILE
      sum += std::stoi(event.field("failed").value_or("0"));
    }
    return sum;
  };
  EXPECT_TRUE(eventually([&] { return counted() == 6; })) << counted();
  EXPECT_LE(log.find("failed to accept a connection").size(), 3u);
  EXPECT_NE(serving_.wait_for(std::chrono::milliseconds(50)), std::future_status::ready);

  // A socket that can never accept again ends serving with its error, as soon as its loop comes to
  // accept (after the next connection), and the port is closed.
  dead->store(true);
  auto last = connect(port);
  ASSERT_TRUE(ready(serving_));
  const auto outcome = serving_.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().display(),
            "failed to accept connections: " + nudgelet::testing::os_error_text(22, 10022));  // EINVAL, WSAEINVAL
  EXPECT_FALSE(port_accepts(port));
  EXPECT_TRUE(port_free(port));
}

// HTTP/2 frames as a client sends them (h2c with prior knowledge on the plain listener).
std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string frame = {static_cast<char>(payload.size() >> 16), static_cast<char>(payload.size() >> 8),
                       static_cast<char>(payload.size()), static_cast<char>(type), static_cast<char>(flags),
                       static_cast<char>(stream >> 24), static_cast<char>(stream >> 16), static_cast<char>(stream >> 8),
                       static_cast<char>(stream)};
  return frame + std::string(payload);
}
constexpr std::uint8_t h2_settings = 4, h2_ping = 6, h2_goaway = 7, h2_headers = 1;

// The types of the complete frames in what the server sent.
std::vector<std::uint8_t> h2_frame_types(std::string_view bytes) {
  std::vector<std::uint8_t> types;
  while (bytes.size() >= 9) {
    const std::size_t length = (static_cast<std::size_t>(static_cast<unsigned char>(bytes[0])) << 16) |
                               (static_cast<std::size_t>(static_cast<unsigned char>(bytes[1])) << 8) |
                               static_cast<unsigned char>(bytes[2]);
    if (bytes.size() < 9 + length) break;
    types.push_back(static_cast<std::uint8_t>(bytes[3]));
    bytes.remove_prefix(9 + length);
  }
  return types;
}

TEST_P(BothListeners, AnHttp2ConnectionWithNoStreamOpenIsEndedWithGoawayWhateverItKeepsSending) {
  options_.header_read_timeout = std::chrono::milliseconds(400);
  may_block_ = [](const api::Request&) { return true; };  // the reply comes from the blocking pool
  const auto port = start();
  struct Case {
    const char* name;
    std::string keep_alive;  // sent every 50 ms
    bool request_first;      // a request answered before the idle time begins
  };
  const std::vector<Case> cases = {
      {"PING", h2_frame(h2_ping, 0, 0, "12345678"), false},
      {"SETTINGS", h2_frame(h2_settings, 0, 0, ""), false},
      {"PING after a reply", h2_frame(h2_ping, 0, 0, "12345678"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // HTTP/2 by ALPN over TLS, by its preface on plain HTTP.
    // From before the connection: over TLS the session, and with it the idle time, may begin
    // before the client has seen its handshake end.
    const auto began = std::chrono::steady_clock::now();
    auto peer = tls_ ? Client::tls(port, "h2") : Client::plain(port);
    ASSERT_TRUE(peer->connected());
    std::string hello = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(h2_settings, 0, 0, "") +
                        h2_frame(h2_settings, 1, 0, "");  // and the ACK of the server's SETTINGS
    // GET /: the static table's :method GET, :path /, :scheme http, and :authority pc.
    if (c.request_first) hello += h2_frame(h2_headers, 0x5, 1, "\x82\x84\x86\x01\x02pc");
    ASSERT_TRUE(peer->send(hello));
    std::string received;
    std::optional<std::chrono::steady_clock::duration> goaway_after;
    bool open = true;
    while (open && std::chrono::steady_clock::now() - began < patience) {
      open = peer->receive_for(std::chrono::milliseconds(50), received);
      if (open) peer->send(c.keep_alive);
      const auto types = h2_frame_types(received);
      if (!goaway_after && std::find(types.begin(), types.end(), h2_goaway) != types.end())
        goaway_after = std::chrono::steady_clock::now() - began;
    }
    const auto types = h2_frame_types(received);
    ASSERT_TRUE(goaway_after) << "frames: " << types.size();
    EXPECT_FALSE(open);
    EXPECT_GE(*goaway_after, options_.header_read_timeout);
    // Served meanwhile: each PING answered (and the request, when there was one) before the GOAWAY.
    const auto goaway_at = std::find(types.begin(), types.end(), h2_goaway);
    if (c.keep_alive[3] == h2_ping) {
      EXPECT_GE(std::count(types.begin(), goaway_at, h2_ping), 4);
    }
    if (c.request_first) {
      EXPECT_NE(std::find(types.begin(), goaway_at, h2_headers), goaway_at);
    }
  }
  stop(std::chrono::seconds(5));
  ASSERT_TRUE(ready(serving_));
}

// The payload bytes of the complete DATA frames in what the server sent, and whether its last
// complete frame is a GOAWAY.
std::pair<std::size_t, bool> h2_data_then_goaway(std::string_view bytes) {
  std::size_t data = 0;
  std::uint8_t last = 0xff;
  while (bytes.size() >= 9) {
    const std::size_t length = (static_cast<std::size_t>(static_cast<unsigned char>(bytes[0])) << 16) |
                               (static_cast<std::size_t>(static_cast<unsigned char>(bytes[1])) << 8) |
                               static_cast<unsigned char>(bytes[2]);
    if (bytes.size() < 9 + length) break;
    last = static_cast<std::uint8_t>(bytes[3]);
    if (last == 0) data += length;
    bytes.remove_prefix(9 + length);
  }
  return {data, last == h2_goaway};
}

struct TlsCloseCase {
  const char* name;
  bool http2;      // closed after a graceful stop's GOAWAY; else HTTP/1.1 with a body left unread
  bool peer_stops;  // with close_notify once it has read ours; else it goes on sending
  bool peer_reads = true;  // else it reads nothing more once the stop has begun
};

class TlsCloseWhileThePeerSends : public ListenerTest, public ::testing::WithParamInterface<TlsCloseCase> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsCloseWhileThePeerSends,
    ::testing::Values(TlsCloseCase{"Http2StopPeerEndsWithCloseNotify", true, true},
                      TlsCloseCase{"Http2StopPeerNeverStops", true, false},
                      TlsCloseCase{"Http1UnreadBodyPeerEndsWithCloseNotify", false, true},
                      TlsCloseCase{"Http1UnreadBodyPeerNeverStops", false, false},
                      TlsCloseCase{"Http2StopPeerSendsButNeverReads", true, false, false}),
    [](const ::testing::TestParamInfo<TlsCloseCase>& param) { return std::string(param.param.name); });

// A TLS connection that closes while the peer goes on sending (PINGs after the GOAWAY, as a phone
// draining a large reply sends WINDOW_UPDATEs; the rest of a body refused for its length): the
// reply that the kernel still holds, and then our close_notify, reach a peer that reads slowly
// (a small receive buffer); the close ends at the peer's close_notify however long the limits.
// For a peer that never stops it ends once the peer has taken everything (where the system tells;
// elsewhere at the write limit), and for one that takes nothing more, at the lingering limit (or
// again the write limit).
TEST_P(TlsCloseWhileThePeerSends, LosesNoReplyAndEndsAtThePeersCloseNotifyOrItsLimits) {
  const TlsCloseCase c = GetParam();
  tls_ = true;
  if (c.peer_stops) {
    options_.lingering_close = options_.write_timeout = std::chrono::seconds(60);
  } else {
    options_.lingering_close = std::chrono::milliseconds(500);
    options_.write_timeout = std::chrono::seconds(3);
  }
  std::string reply(60000, '\0');  // within HTTP/2's first flow-control window
  for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<char>('a' + (i * 7 + i / 1013) % 26);
  handler_ = std::make_shared<const RequestHandler>(
      RequestHandler{[reply](const api::Request&) -> api::Answer { return api::Response{200, {}, reply}; }, {}});
  const auto port = start();
  auto peer = Client::tls(port, c.http2 ? "h2" : "http/1.1", "", 4096);
  ASSERT_TRUE(peer->connected());
  std::string received;
  std::string keep_sending;
  if (c.http2) {
    // GET / (as in the idle test above), answered before the stop; then PINGs.
    ASSERT_TRUE(peer->send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(h2_settings, 0, 0, "") +
                           h2_frame(h2_settings, 1, 0, "") + h2_frame(h2_headers, 0x5, 1, "\x82\x84\x86\x01\x02pc")));
    for (auto until = std::chrono::steady_clock::now() + patience; std::chrono::steady_clock::now() < until;) {
      const auto types = h2_frame_types(received);
      if (std::find(types.begin(), types.end(), h2_headers) != types.end()) break;
      // A read at a time: most of the reply stays in the kernel.
      ASSERT_TRUE(peer->receive_for(std::chrono::milliseconds(20), received, 1));
    }
    stop(std::chrono::seconds(60));
    keep_sending = h2_frame(h2_ping, 0, 0, "12345678");
  } else {
    ASSERT_TRUE(peer->send("POST /big HTTP/1.1\r\nhost: t\r\ncontent-length: 100000000\r\n\r\n"));
    keep_sending = std::string(1000, 'x');
  }

  if (!c.peer_reads) {
    bool cut = false;
    for (const auto began = std::chrono::steady_clock::now(); !cut && std::chrono::steady_clock::now() - began < patience;) {
      cut = !peer->send(keep_sending);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(cut) << "a peer that takes nothing kept the connection";
    stop(std::chrono::seconds(60));
    ASSERT_TRUE(ready(serving_));
    return;
  }

  // Every 20 ms a record; the one that stops reads only after 300 ms.
  const auto began = std::chrono::steady_clock::now();
  bool reads_ended = false;
  bool cut = false;  // a send failed: the server has closed the connection
  while (std::chrono::steady_clock::now() - began < patience && !(c.peer_stops && reads_ended)) {
    if (!peer->send(keep_sending)) {
      cut = true;
      if (!reads_ended) reads_ended = !peer->receive_for(patience, received);  // what is left to read
      break;
    }
    if (c.peer_stops && std::chrono::steady_clock::now() - began < std::chrono::milliseconds(300)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } else if (!reads_ended) {
      reads_ended = !peer->receive_for(std::chrono::milliseconds(20), received);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ASSERT_TRUE(reads_ended) << "received " << received.size() << " bytes";
  EXPECT_EQ(peer->ended_with(), asio::error::eof) << "our close_notify: " << peer->ended_with().message();
  if (c.http2) {
    const auto [data, goaway_last] = h2_data_then_goaway(received);
    EXPECT_EQ(data, reply.size());
    EXPECT_TRUE(goaway_last);
  } else {
    EXPECT_TRUE(received.starts_with("HTTP/1.1 200")) << received.substr(0, 40);
    EXPECT_TRUE(received.ends_with(reply)) << "received " << received.size() << " bytes";
  }
  if (c.peer_stops) {
    EXPECT_TRUE(peer->send_close_notify());
#if defined(_WIN32)
    // Asio's stream reads nothing after the peer's first record past our close_notify, so there
    // the close ends at the peer's end of the stream, which follows its close_notify.
    peer->socket().shutdown(tcp::socket::shutdown_send);
#endif
  } else {
    EXPECT_TRUE(cut) << "the connection was not ended";
  }
  // Serving ends once the connection has: within the patience, well before the lingering limit
  // of a peer that stops.
  stop(std::chrono::seconds(60));
  ASSERT_TRUE(ready(serving_));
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
  TestTask task(runtime_->executor(), [](auto l, auto t, auto h, auto r, auto o) -> asio::awaitable<void> {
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
  EXPECT_TRUE(task.join());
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

TEST(PeerAddress, IsTheIpWithoutAnIpv6Zone) {
  const auto peer = [](std::string_view ip) {
    return peer_address_of(tcp::endpoint(asio::ip::make_address(std::string(ip)), 4242));
  };
  EXPECT_EQ(peer("192.168.1.20").ip, "192.168.1.20");
  EXPECT_EQ(peer("fe80::1%1").ip, "fe80::1");
  EXPECT_EQ(peer("2001:db8::7").ip, "2001:db8::7");
  EXPECT_EQ(peer("fe80::1%1").port, 4242);
}

#ifdef __linux__  // a private network namespace is Linux's
// In a private network namespace (only its own loopback interface, seen by nobody else): gives
// loopback the link-local address fe80::1, serves one plain-HTTP request from fe80::1%lo to the
// echo router and writes what the router saw as the peer to `out`. Exit status 77: no namespace.
constexpr int no_private_network = 77;
int serve_link_local_request(int out) {
  const auto report = [out](const std::string& text, int status) {
    if (::write(out, text.data(), text.size()) < 0) return 1;
    return status;
  };
  if (::unshare(CLONE_NEWNET) != 0) return report("cannot make a private network namespace", no_private_network);
  const int fd4 = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq up{};
  std::strncpy(up.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd4, SIOCGIFFLAGS, &up) != 0) return report("SIOCGIFFLAGS failed", 1);
  up.ifr_flags = static_cast<short>(up.ifr_flags | IFF_UP);
  if (::ioctl(fd4, SIOCSIFFLAGS, &up) != 0) return report("SIOCSIFFLAGS failed", 1);
  struct {  // the kernel's in6_ifreq
    in6_addr address;
    std::uint32_t prefix_length;
    int interface_index;
  } link_local{};
  const unsigned int lo = ::if_nametoindex("lo");
  link_local.address = in6_addr{{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
  link_local.prefix_length = 64;
  link_local.interface_index = static_cast<int>(lo);
  const int fd6 = ::socket(AF_INET6, SOCK_DGRAM, 0);
  if (::ioctl(fd6, SIOCSIFADDR, &link_local) != 0) return report("SIOCSIFADDR failed", 1);

  auto address = asio::ip::make_address_v6("fe80::1");
  address.scope_id(lo);
  auto runtime = Runtime::create(2).value();
  // A new address stays tentative until the kernel's address work queue has run, even on loopback
  // where no duplicate detection happens; until then binding to it is refused.
  auto listener = bind_tcp_listener(runtime->executor(), tcp::endpoint(address, 0));
  const auto give_up = std::chrono::steady_clock::now() + patience;
  while (!listener && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    listener = bind_tcp_listener(runtime->executor(), tcp::endpoint(address, 0));
  }
  if (!listener) return report("bind failed: " + listener.error().display(), 1);
  const tcp::endpoint served = listener->local_endpoint();
  HttpStopFlag stop = HttpStopFlag::create();
  asio::co_spawn(runtime->executor(),
                 serve_http(std::move(*listener), wait_for_http_stop(std::move(stop.receiver)), echo_handler(), ServerOptions{}),
                 asio::detached);

  asio::io_context io;
  tcp::socket client(io);
  boost::system::error_code ec;
  client.connect(served, ec);
  if (ec) return report("connect failed: " + ec.message(), 1);
  const timeval bound{static_cast<time_t>(std::chrono::seconds(patience).count()), 0};
  ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  asio::write(client, asio::buffer(std::string_view("GET /who HTTP/1.1\r\nhost: t\r\nconnection: close\r\n\r\n")), ec);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(client, buffer, response, ec);
  if (ec) return report("no reply: " + ec.message(), 1);
  return report(response.body(), 0);
}

TEST(PeerAddress, LinkLocalClientReachesTheRouterWithoutItsZone) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_ends[0]);
    ::_exit(serve_link_local_request(pipe_ends[1]));
  }
  ::close(pipe_ends[1]);
  std::string seen;
  char chunk[256];
  for (ssize_t n; (n = ::read(pipe_ends[0], chunk, sizeof chunk)) > 0;) seen.append(chunk, static_cast<std::size_t>(n));
  ::close(pipe_ends[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == no_private_network) GTEST_SKIP() << seen << " (needs CAP_SYS_ADMIN)";
  ASSERT_EQ(WEXITSTATUS(status), 0) << seen;
  EXPECT_EQ(seen, "GET /who fe80::1 0 within");
}

#endif

}  // namespace
}  // namespace nudgelet::service
