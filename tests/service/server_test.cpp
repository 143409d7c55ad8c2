// One server run end to end in-process: the order of its steps, its events, its start-up errors
// and its stop.

#include "service/server.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "api/pairing.hpp"
#include "service_fixture.hpp"
#include "support/os_error_text.hpp"
#include "state/devices.hpp"
#include "state/paths.hpp"
#include "support/log.hpp"
#include "support/temp_dir.hpp"

namespace nudgelet::service {
namespace {

using namespace testing;

// Each test gets a fresh data directory, a log capture and two TCP ports found free when the
// fixture is built; it edits `config_` or `options_` before calling run, and the run executes on
// the runtime inherited from ServiceTest.
class ServerRunTest : public ServiceTest {
 protected:
  ServerRunTest() {
    state::AppConfig c = state::default_config();
    c.api_token = "run-test-token";
    c.device_name = "Study PC";
    c.tls_port = tls_port_;
    c.bind_address = "127.0.0.1:" + std::to_string(http_port_);
    c.allow_insecure_http = true;
    c.allow_remote_connections = false;
    config_ = state::SharedConfig(c);
  }

  // Takes a plain function pointer, so only captureless lambdas fit; the edit runs while the
  // config lock is held, so a run reading the config sees all of it or none of it.
  void change(void (*edit)(state::AppConfig&)) { edit(*config_.lock()); }

  std::future<support::Status> run(ShutdownSignal signal) {
    // Every call starts a new run over the same data directory, config, devices and options, so
    // edits made before the call are what that run sees; the arguments given as literals are the
    // same in every test.
    return spawn(run_server(platform_.platform(), data_dir_.path(), config_, api::new_pairing_state(std::nullopt), devices_, false, std::move(signal), options_));
  }

  // The run's outcome while another socket holds `port`.
  support::Status run_while_taken(std::uint16_t port) {
    asio::io_context io;
    // An acceptor built with an endpoint is bound and listening at once, so the server's own bind
    // of `port` fails; `holder` stays open until this function returns.
    tcp::acceptor holder(io, tcp::endpoint(asio::ip::address_v4::loopback(), port));
    auto channel = make_shutdown_channel();
    auto outcome = run(channel.signal);
    // Failing here when the run does not end within the patience makes the test fail instead of
    // hanging on `get`.
    if (!ready(outcome)) return support::fail("the run went on while the port was taken");
    return outcome.get();
  }

  std::vector<std::string> messages() const {
    // Keeps only the server's events, in the order they were logged, so a test can compare the
    // exact sequence of listener messages.
    std::vector<std::string> out;
    for (const auto& e : log_.events())
      if (e.target == "nudgelet_companion") out.push_back(e.message);
    return out;
  }

  void write_identity(const std::string& cert, const std::string& key) {
    // Plants an identity file with the given PEM texts before a run reads it, so a test can hand
    // the server a damaged key.
    std::ofstream(data_dir_.path() / std::string(state::tls_file_name))
        << "{\"certificate_pem\":" << support::json::quote(cert) << ",\"private_key_pem\":" << support::json::quote(key) << "}";
  }

  nudgelet::testing::TempDir data_dir_;
  support::log::Capture log_;
  // Both ports come from binding port 0 and closing again, so they are free when found, not
  // reserved.
  std::uint16_t tls_port_ = free_tcp_port();
  std::uint16_t http_port_ = free_tcp_port();
  state::SharedConfig config_{state::default_config()};
  state::SharedDevices devices_{state::DeviceRegistry{}};
  ServerOptions options_;
};

TEST_F(ServerRunTest, ServesBothListenersUntilStoppedThenFreesThePorts) {
  auto channel = make_shutdown_channel();
  auto outcome = run(channel.signal);
  ASSERT_TRUE(wait_until_accepting(tls_port_));
  // One probe is enough for plain HTTP: the expected log order has its listener ready before the
  // HTTPS one that was just awaited.
  ASSERT_TRUE(port_accepts(http_port_));
  EXPECT_EQ(messages(), (std::vector<std::string>{"Nudgelet transitional HTTP listener ready", "Nudgelet pinned HTTPS listener ready",
                                                  "Nudgelet UDP discovery disabled until remote access is enabled"}));
  const auto ready_event = log_.find("Nudgelet pinned HTTPS listener ready").at(0);
  EXPECT_EQ(ready_event.field("bind"), "127.0.0.1:" + std::to_string(tls_port_));
  EXPECT_EQ(ready_event.field("headless"), "false");
  EXPECT_EQ(log_.find("Nudgelet transitional HTTP listener ready").at(0).field("bind"), "127.0.0.1:" + std::to_string(http_port_));

  auto client = Client::tls(tls_port_);
  auto health = client->request("GET", "/v1/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->result_int(), 200u);

  channel.sender.send();
  // The stop must end the run with success, and both listeners must have released their ports.
  ASSERT_TRUE(ready(outcome));
  EXPECT_TRUE(outcome.get());
  EXPECT_TRUE(port_free(tls_port_));
  EXPECT_TRUE(port_free(http_port_));
}

TEST_F(ServerRunTest, TheCapOnOneAddressHoldsOverBothListenersTogether) {
  options_.max_connections_per_address = 2;
  auto channel = make_shutdown_channel();
  auto outcome = run(channel.signal);
  ASSERT_TRUE(wait_until_accepting(tls_port_));
  const auto served = [](Client& client) {
    const auto response = client.connected() ? client.request("GET", "/v1/health") : std::nullopt;
    return response && response->result_int() == 200u;
  };
  // From an address of its own: the probe above may still hold a place for a moment.
  const std::string phone = "127.0.0.3";
  auto https = Client::tls(tls_port_, "http/1.1", phone);
  auto http = Client::plain(http_port_, phone);
  ASSERT_TRUE(served(*https));
  ASSERT_TRUE(served(*http));
  auto third_https = Client::tls(tls_port_, "http/1.1", phone);
  // A refused TLS connection shows as a failed handshake, so `connected` is false.
  EXPECT_FALSE(third_https->connected());
  auto third_http = Client::plain(http_port_, phone);
  // The plain listener may accept the TCP connection and close it at once, so either outcome
  // counts as refused.
  EXPECT_TRUE(!third_http->connected() || third_http->closed_by_server());
  auto other = Client::tls(tls_port_, "http/1.1", "127.0.0.2");
  EXPECT_TRUE(served(*other));
  channel.sender.send();
  ASSERT_TRUE(ready(outcome));
  EXPECT_TRUE(outcome.get());
}

TEST_F(ServerRunTest, AStopSentWhilePreparingEndsTheRunRightAfterServingStarts) {
  for (const bool plain : {true, false}) {
    SCOPED_TRACE(plain ? "with plain HTTP" : "HTTPS alone");
    // The unary + turns each captureless lambda into a function pointer, giving both branches of
    // the conditional one type.
    change(plain ? +[](state::AppConfig& c) { c.allow_insecure_http = true; }
                 : +[](state::AppConfig& c) { c.allow_insecure_http = false; });
    auto channel = make_shutdown_channel();
    // The stop is sent before the run begins, so the run must notice it once serving starts and
    // still return success.
    channel.sender.send();
    auto outcome = run(channel.signal);
    ASSERT_TRUE(ready(outcome));
    EXPECT_TRUE(outcome.get());
    EXPECT_TRUE(port_free(tls_port_));
    EXPECT_TRUE(port_free(http_port_));
  }
  // Only the HTTPS-alone iteration logs the plain listener as disabled, so the message appears
  // exactly once.
  EXPECT_EQ(log_.find("Nudgelet insecure HTTP compatibility listener disabled").size(), 1u);
}

TEST_F(ServerRunTest, ReleasingTheSenderStopsLikeSending) {
  change([](state::AppConfig& c) { c.allow_insecure_http = false; });
  std::optional<ShutdownSender> sender;
  auto channel = make_shutdown_channel();
  // Held in an optional so that `reset` destroys the sender while the run is serving.
  sender.emplace(std::move(channel.sender));
  auto outcome = run(channel.signal);
  ASSERT_TRUE(wait_until_accepting(tls_port_));
  sender.reset();
  ASSERT_TRUE(ready(outcome));
  EXPECT_TRUE(outcome.get());
}

TEST_F(ServerRunTest, StartUpErrors) {
  auto run_with = [&](void (*edit)(state::AppConfig&)) {
    change(edit);
    auto channel = make_shutdown_channel();
    auto outcome = run(channel.signal);
    EXPECT_TRUE(ready(outcome));
    auto result = outcome.get();
    // Maps the outcome to "ok" or the error's text, so each case can be compared as one string.
    return result ? std::string("ok") : result.error().display();
  };
  // A host name is refused for the TLS listen address before anything is bound.
  EXPECT_EQ(run_with([](state::AppConfig& c) {
              c.allow_remote_connections = true;
              c.bind_address = "localhost:7777";
            }),
            "invalid socket address syntax");
  // Nothing is logged, which shows the address was refused before any listener became ready.
  EXPECT_TRUE(log_.events().empty());
}

TEST_F(ServerRunTest, APlainHttpPortInUseEndsTheRunBeforeHttpsIsBound) {
  const auto result = run_while_taken(http_port_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), nudgelet::testing::address_in_use_text());
  // HTTPS is never reported ready, which shows the plain listener is bound first and its failure
  // stops the run there.
  EXPECT_TRUE(log_.find("Nudgelet pinned HTTPS listener ready").empty());
}

TEST_F(ServerRunTest, ATlsPortInUseIsLoggedReadyThenFailsAndClosesThePlainListener) {
  const auto result = run_while_taken(tls_port_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), nudgelet::testing::address_in_use_text());
  // The HTTPS listener is logged as ready once before its bind fails, and the plain listener bound
  // earlier must be closed again.
  EXPECT_EQ(log_.find("Nudgelet pinned HTTPS listener ready").size(), 1u);
  EXPECT_TRUE(port_free(http_port_));
}

TEST_F(ServerRunTest, AListenerWhoseAcceptLoopFailsEndsTheRunWithItsErrorAndFreesThePorts) {
  for (const bool plain : {true, false}) {
    SCOPED_TRACE(plain ? "with plain HTTP" : "HTTPS alone");
    change(plain ? +[](state::AppConfig& c) { c.allow_insecure_http = true; }
                 : +[](state::AppConfig& c) { c.allow_insecure_http = false; });
    // Whichever listener's loop it is, the run ends with its error.
    options_.faults = first_accept_loop_failing("no memory for the accept loop");
    auto channel = make_shutdown_channel();
    auto outcome = run(channel.signal);
    ASSERT_TRUE(ready(outcome));
    const auto result = outcome.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "failed to accept connections: no memory for the accept loop");
    EXPECT_TRUE(port_free(tls_port_));
    EXPECT_TRUE(port_free(http_port_));
  }
}

TEST_F(ServerRunTest, ADamagedIdentityKeyIsTheRunsError) {
  const auto& id = test_identity();
  // Doubling the key PEM gives the identity two private keys, which the run must report as its
  // error.
  write_identity(id.certificate_pem, id.private_key_pem + id.private_key_pem);
  auto channel = make_shutdown_channel();
  auto outcome = run(channel.signal);
  ASSERT_TRUE(ready(outcome));
  auto result = outcome.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "The private key file containsed multiple keys (it must only contain one)");
  EXPECT_TRUE(port_free(http_port_));
}

// The identity is read through the platform the run is handed: out of descriptors, the run ends
// with that error before anything is bound, and makes no identity in place of the unread one.
TEST_F(ServerRunTest, AnIdentityThatCannotBeReadForWantOfDescriptorsIsTheRunsError) {
  const support::Error exhausted = support::Error::from_errno(EMFILE);
  // Every file read through the fake platform now fails with EMFILE, including the read of the
  // identity.
  platform_.files.fail_reads(exhausted);
  auto channel = make_shutdown_channel();
  auto outcome = run(channel.signal);
  ASSERT_TRUE(ready(outcome));
  auto result = outcome.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), exhausted);
  // The identity file must not exist afterwards, so the failed read did not lead to a new identity
  // being written.
  EXPECT_FALSE(std::filesystem::exists(data_dir_.path() / std::string(state::tls_file_name)));
  EXPECT_TRUE(port_free(http_port_));
  EXPECT_TRUE(port_free(tls_port_));
}

TEST_F(ServerRunTest, PlainHttpAddressIsResolvedUnlessLiteralAndLoggedAsConfigured) {
  const std::string http = std::to_string(http_port_);
  struct Case {
    std::string bind;
    std::string expected;
  };
  // Remote connections allowed, so the plain-HTTP address is the configured text; its host is
  // also the TLS host, which keeps the TLS address valid in each case.
  const std::vector<Case> cases = {
      {"127.0.0.1", "invalid socket address"},
      {"127.0.0.1:99999", "invalid port value"},
      {"127.0.0.1:x80", "invalid port value"},
      {"127.0.0.1:+" + http, "ok"},  // not a literal socket address: goes through the resolver
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bind);
    // Cleared per case, so `find(...).at(0)` reads this case's event and not an earlier one.
    log_.clear();
    {
      auto guard = config_.lock();
      guard->allow_remote_connections = true;
      guard->bind_address = c.bind;
    }
    auto channel = make_shutdown_channel();
    // Only the passing case would keep serving, so its stop is sent in advance; the failing cases
    // end on their own.
    if (c.expected == "ok") channel.sender.send();
    auto outcome = run(channel.signal);
    ASSERT_TRUE(ready(outcome));
    auto result = outcome.get();
    EXPECT_EQ(result ? std::string("ok") : result.error().display(), c.expected);
    if (result) {
      EXPECT_EQ(log_.find("Nudgelet transitional HTTP listener ready").at(0).field("bind"), c.bind);
    }
  }
}

TEST_F(ServerRunTest, DiscoveryRunsOnlyWithRemoteAndDiscoveryAllowed) {
  const std::uint16_t udp_port = free_udp_port();
  {
    auto guard = config_.lock();
    guard->allow_insecure_http = false;
    guard->allow_remote_connections = true;
    // Remote connections on but discovery off: the run must log discovery as disabled.
    guard->allow_discovery = false;
    guard->bind_address = "127.0.0.1:" + std::to_string(http_port_);
    guard->discovery_port = udp_port;
  }
  {
    auto channel = make_shutdown_channel();
    channel.sender.send();
    auto outcome = run(channel.signal);
    ASSERT_TRUE(ready(outcome));
    EXPECT_TRUE(outcome.get());
    EXPECT_EQ(log_.find("Nudgelet UDP discovery disabled until remote access is enabled").size(), 1u);
  }
  log_.clear();
  // With discovery allowed as well, the disabled message must not appear and a responder runs on
  // `udp_port`.
  config_.lock()->allow_discovery = true;
  auto channel = make_shutdown_channel();
  auto outcome = run(channel.signal);
  ASSERT_TRUE(wait_until_accepting(tls_port_));
  EXPECT_TRUE(log_.find("Nudgelet UDP discovery disabled until remote access is enabled").empty());
  channel.sender.send();
  ASSERT_TRUE(ready(outcome));
  EXPECT_TRUE(outcome.get());
  // The responder was ended with the run: its port is free again. (Wine gives a closed socket's
  // port back a moment after the close returns, so the probe may have to try more than once.)
  boost::system::error_code ec;
  const auto until = std::chrono::steady_clock::now() + patience;
  // Retries the bind every 10 ms until it succeeds or the patience runs out; a bind that still
  // fails then means the responder's socket is still open.
  do {
    asio::io_context io;
    udp::socket probe(io);
    probe.open(udp::v4());
    probe.bind(udp::endpoint(asio::ip::address_v4::any(), udp_port), ec);
    if (ec) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (ec && std::chrono::steady_clock::now() < until);
  EXPECT_FALSE(ec) << ec.message();
}

}  // namespace
}  // namespace nudgelet::service
