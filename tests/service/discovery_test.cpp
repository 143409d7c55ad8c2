// The discovery responder on a loopback UDP port, and the reply's exact JSON.

#include "service/discovery.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "fakes/fake_network.hpp"
#include "service_fixture.hpp"
#include "support/os_error_text.hpp"
#include "support/log.hpp"

namespace nudgelet::service {
namespace {

using namespace testing;

constexpr std::string_view fingerprint = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

TEST(DiscoveryReply, CompactJsonWithKeysInOrderAndMacOnlyWhenKnown) {
  DiscoveryReply reply{"Study \"PC\"", "192.168.1.20", std::nullopt, 7777, 7778, std::string(fingerprint), "0.2.4", 4};
  EXPECT_EQ(serialize_discovery_reply(reply).value(),
            "{\"device_name\":\"Study \\\"PC\\\"\",\"local_ip\":\"192.168.1.20\",\"api_port\":7777,\"tls_port\":7778,"
            "\"fp\":\"" + std::string(fingerprint) + "\",\"version\":\"0.2.4\",\"protocol_version\":4}");
  reply.mac_address = "AA:BB:CC:DD:EE:FF";
  EXPECT_NE(serialize_discovery_reply(reply).value().find("\"local_ip\":\"192.168.1.20\",\"mac_address\":\"AA:BB:CC:DD:EE:FF\",\"api_port\""),
            std::string::npos);
}

class DiscoveryTest : public ServiceTest {
 protected:
  DiscoveryTest() {
    state::AppConfig c = state::default_config();
    c.device_name = "Study PC";
    c.allow_remote_connections = true;
    c.allow_discovery = true;
    c.discovery_port = port_;
    config_ = state::SharedConfig(c);
    client_.open(udp::v4());
    set_receive_timeout(std::chrono::milliseconds(500));
  }
  ~DiscoveryTest() override {
    task_.cancel();
    task_.join();
  }

  void start(DiscoveryOptions options = {}) {
    task_ = TestTask(runtime_->executor(),
                     run_discovery_responder(network_, std::string(fingerprint), config_, std::move(options)));
  }

  // How long receive() waits for a reply: short where no reply is the expected outcome.
  void set_receive_timeout(std::chrono::milliseconds timeout) {
#ifdef _WIN32
    const DWORD timeout_ms = static_cast<DWORD>(timeout.count());
    ::setsockopt(client_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout_ms),
                 sizeof timeout_ms);
#else
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(client_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
#endif
  }

  void send(std::string_view payload) {
    client_.send_to(asio::buffer(payload.data(), payload.size()), udp::endpoint(asio::ip::address_v4::loopback(), port_));
  }
  std::optional<std::string> receive() {
    // Plain recv: its SO_RCVTIMEO bound holds (the library's blocking receive would poll on).
    std::array<char, 2048> buf{};
    const auto n = ::recv(client_.native_handle(), buf.data(), static_cast<int>(buf.size()), 0);
    if (n < 0) return std::nullopt;
    return std::string(buf.data(), static_cast<std::size_t>(n));
  }
  // Probes until the responder, which may not have bound its socket yet, answers.
  std::optional<std::string> probe_until_answered() {
    for (int i = 0; i < 20; ++i) {
      send("nudgelet:discover");
      if (auto reply = receive()) return reply;
    }
    return std::nullopt;
  }

  support::log::Capture log_;
  fakes::FakeNetworkAdapters& network_ = platform_.network;
  std::uint16_t port_ = free_udp_port();
  state::SharedConfig config_{state::default_config()};
  asio::io_context io_;
  udp::socket client_{io_};
  TestTask task_;
};

TEST_F(DiscoveryTest, AnswersTheTrimmedMessageAndNothingElse) {
  start();
  const std::string expected = "{\"device_name\":\"Study PC\",\"local_ip\":\"127.0.0.1\",\"api_port\":7777,\"tls_port\":7778,\"fp\":\"" +
                               std::string(fingerprint) + "\",\"version\":\"0.2.4\",\"protocol_version\":4}";
  ASSERT_EQ(probe_until_answered(), expected);
  log_.clear();

  // Datagrams are handled in order, so had any of these been answered, its reply would come first.
  for (const std::string& ignored : {std::string("NUDGELET:DISCOVER"), std::string("nudgelet:discoverx"), std::string(),
                                    std::string("nudgelet:\xff") + "discover"}) {
    send(ignored);
  }
  send(" \tnudgelet:discover\r\n\xe3\x80\x80");  // ends with U+3000 IDEOGRAPHIC SPACE
  EXPECT_EQ(receive(), expected);
  EXPECT_TRUE(log_.events().empty());
}

TEST_F(DiscoveryTest, ALongDatagramIsAFailedReceiveAndTheNextIsServed) {
  start();
  ASSERT_TRUE(probe_until_answered());
  std::string long_probe = "nudgelet:discover";
  long_probe.resize(discovery_buffer_size + 1, ' ');  // would match if it were cut to 1024 bytes
  send(long_probe);
  send("nudgelet:discover");
  auto reply = receive();
  ASSERT_TRUE(reply);
  EXPECT_FALSE(receive());  // only one reply: the long one got none
  auto warnings = log_.find("failed to receive discovery packet");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, support::log::Level::Warn);
  EXPECT_EQ(warnings[0].target, "nudgelet_companion::discovery");
  EXPECT_EQ(warnings[0].field("error"), nudgelet::testing::message_too_long_text());
  EXPECT_EQ(warnings[0].field("failed"), "1");
}

TEST_F(DiscoveryTest, AFloodOfLongDatagramsIsWarnedAboutOncePerIntervalWithTheCountAndProbesStillAnswered) {
  const auto clock = std::make_shared<support::ManualClock>();
  // Long, so that the timer that writes what is held (waiting by the loop's clock) stays out of it.
  constexpr auto interval = std::chrono::hours(1);
  start({.receive_warning_interval = interval, .clock = clock});
  ASSERT_TRUE(probe_until_answered());
  log_.clear();
  set_receive_timeout(std::chrono::seconds(5));  // every probe here is answered
  const std::string long_datagram(discovery_buffer_size + 76, 'x');
  // In rounds small enough for the responder's socket buffer, each ended by a probe that must be
  // answered at once: so every long datagram reaches the responder, and is counted.
  constexpr int per_round = 16;
  auto flood = [&](int rounds) {
    for (int round = 0; round < rounds; ++round) {
      for (int i = 0; i < per_round; ++i) send(long_datagram);
      send("nudgelet:discover");
      ASSERT_TRUE(receive()) << "round " << round;
    }
  };
  auto warnings = [&] { return log_.find("failed to receive discovery packet"); };

  flood(125);  // 2,000 long datagrams
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_EQ(warnings()[0].level, support::log::Level::Warn);
  EXPECT_EQ(warnings()[0].target, "nudgelet_companion::discovery");
  EXPECT_EQ(warnings()[0].field("error"), nudgelet::testing::message_too_long_text());
  EXPECT_EQ(warnings()[0].field("failed"), "1");

  // Until the interval has passed nothing more is written; then the next failed receive is, with
  // every one since the last written.
  clock->advance(interval - std::chrono::nanoseconds(1));
  flood(1);
  ASSERT_EQ(warnings().size(), 1u);
  clock->advance(std::chrono::nanoseconds(1));
  send(long_datagram);
  send("nudgelet:discover");
  ASSERT_TRUE(receive());
  ASSERT_EQ(warnings().size(), 2u);
  EXPECT_EQ(warnings()[1].field("failed"), std::to_string(2000 - 1 + per_round + 1));
  EXPECT_EQ(warnings()[1].field("error"), nudgelet::testing::message_too_long_text());
}

TEST_F(DiscoveryTest, FailedReceivesHeldBackAreWrittenWhenTheIntervalEndsAndWhenTheResponderEnds) {
  start({.receive_warning_interval = std::chrono::milliseconds(300)});
  ASSERT_TRUE(probe_until_answered());
  set_receive_timeout(std::chrono::seconds(5));  // every probe here is answered
  const std::string long_datagram(discovery_buffer_size + 1, 'x');
  auto counted = [&] {
    int sum = 0;
    for (const auto& event : log_.find("failed to receive discovery packet"))
      sum += std::stoi(event.field("failed").value_or("0"));
    return sum;
  };
  // A burst, and then nothing: the warnings count all of it once the interval has ended, without
  // any datagram after the burst.
  for (int i = 0; i < 8; ++i) send(long_datagram);
  send("nudgelet:discover");
  ASSERT_TRUE(receive());  // so the responder has taken the burst
  EXPECT_TRUE(eventually([&] { return counted() == 8; })) << counted();
  EXPECT_LE(log_.find("failed to receive discovery packet").size(), 2u);

  // What is held when the responder ends is written as it ends.
  task_.cancel();
  ASSERT_TRUE(task_.join());
  log_.clear();
  start({.receive_warning_interval = std::chrono::hours(1)});
  set_receive_timeout(std::chrono::milliseconds(500));
  ASSERT_TRUE(probe_until_answered());
  set_receive_timeout(std::chrono::seconds(5));
  for (int i = 0; i < 5; ++i) send(long_datagram);
  send("nudgelet:discover");
  ASSERT_TRUE(receive());
  EXPECT_EQ(counted(), 1);
  task_.cancel();
  ASSERT_TRUE(task_.join());
  EXPECT_EQ(counted(), 5);
}

TEST_F(DiscoveryTest, ReadsTheConfigurationAfreshForEveryDatagram) {
  network_.set_route("192.168.1.20");
  network_.set_adapters({fakes::fake_adapter("eth0", {{"192.168.1.20", "255.255.255.0", "192.168.1.255"}}, "AA:BB:CC:DD:EE:FF")});
  start();
  auto first = probe_until_answered();
  ASSERT_TRUE(first);
  EXPECT_NE(first->find("\"local_ip\":\"192.168.1.20\",\"mac_address\":\"AA:BB:CC:DD:EE:FF\""), std::string::npos);
  {
    auto guard = config_.lock();
    guard->device_name = "Renamed";
    guard->tls_port = 9443;
    guard->bind_address = "0.0.0.0:8080";
  }
  send("nudgelet:discover");
  auto second = receive();
  ASSERT_TRUE(second);
  EXPECT_NE(second->find("\"device_name\":\"Renamed\""), std::string::npos);
  EXPECT_NE(second->find("\"api_port\":8080,\"tls_port\":9443"), std::string::npos);

  config_.lock()->allow_discovery = false;
  send("nudgelet:discover");
  EXPECT_FALSE(receive());
  EXPECT_TRUE(log_.find("failed to receive discovery packet").empty());
}

TEST_F(DiscoveryTest, ABurstIsAnsweredWholeAndAStopEndsTheTaskWhileDatagramsQueue) {
  int big = 1 << 20;
  ::setsockopt(client_.native_handle(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&big), sizeof big);
  start();
  ASSERT_TRUE(probe_until_answered());
  // More than the responder takes between its pauses, queued faster than it answers.
  constexpr int burst = 150;
  for (int i = 0; i < burst; ++i) send("nudgelet:discover");
  int answered = 0;
  while (receive()) ++answered;
  EXPECT_EQ(answered, burst);

  for (int i = 0; i < burst; ++i) send("nudgelet:discover");
  task_.cancel();
  EXPECT_TRUE(task_.join());
}

TEST_F(DiscoveryTest, ABurstFromSeveralSendersIsAnsweredOncePerProbeToItsOwnSender) {
  start();
  ASSERT_TRUE(probe_until_answered());
  // Sender k sends only every (k+1)th datagram as a probe: answered and ignored datagrams
  // interleave within one receive, so a reply sent to the wrong datagram's source shows.
  constexpr int senders = 4;
  constexpr int per_sender = 40;  // 160 datagrams: several receives' worth
  std::vector<std::unique_ptr<udp::socket>> clients;
  for (int k = 0; k < senders; ++k) {
    clients.push_back(std::make_unique<udp::socket>(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0)));
    int big = 1 << 20;
    ::setsockopt(clients.back()->native_handle(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&big), sizeof big);
  }
  const udp::endpoint responder(asio::ip::address_v4::loopback(), port_);
  std::array<int, senders> probes{};
  for (int i = 0; i < per_sender; ++i) {
    for (int k = 0; k < senders; ++k) {
      const bool probe = i % (k + 1) == 0;
      const std::string_view payload = probe ? "nudgelet:discover" : "nudgelet:ignored";
      clients[k]->send_to(asio::buffer(payload.data(), payload.size()), responder);
      probes[k] += probe ? 1 : 0;
    }
  }
  // Then one probe of the fixture's client: datagrams are answered in order, so once it has its
  // reply, every reply to the burst is waiting at the socket it was sent to.
  send("nudgelet:discover");
  ASSERT_TRUE(receive());
  for (int k = 0; k < senders; ++k) {
    int answered = 0;
    clients[k]->non_blocking(true);
    std::array<char, 2048> buf{};
    boost::system::error_code ec;
    while (clients[k]->receive(asio::buffer(buf), 0, ec) > 0 && !ec) ++answered;
    EXPECT_EQ(answered, probes[k]) << "sender " << k;
  }
  EXPECT_TRUE(log_.events().empty());
}

TEST_F(DiscoveryTest, ATakenPortLogsTheBindErrorAndEnds) {
  udp::socket holder(io_, udp::endpoint(asio::ip::address_v4::any(), port_));
  start();
  ASSERT_TRUE(task_.join());
  auto errors = log_.find("failed to bind discovery socket");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, support::log::Level::Error);
  EXPECT_EQ(errors[0].field("port"), std::to_string(port_));
  EXPECT_EQ(errors[0].field("error"), nudgelet::testing::address_in_use_text());
}

TEST_F(DiscoveryTest, APoisonedConfigurationAtStartEndsTheTask) {
  try {
    auto guard = config_.lock();
    throw 1;
  } catch (int) {
  }
  start();
  ASSERT_TRUE(task_.join());
  EXPECT_TRUE(log_.contains(support::log::Level::Error, "failed to access config before starting discovery responder"));
}

TEST_F(DiscoveryTest, APoisonedConfigurationWhileServingDropsEachDatagramWithAWarning) {
  start();
  ASSERT_TRUE(probe_until_answered());
  try {
    auto guard = config_.lock();
    throw 1;
  } catch (int) {
  }
  send("nudgelet:discover");
  send("nudgelet:discover");
  EXPECT_FALSE(receive());
  auto warnings = log_.find("failed to access config during discovery request");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].level, support::log::Level::Warn);
  EXPECT_EQ(warnings[0].target, "nudgelet_companion::discovery");
}

}  // namespace
}  // namespace nudgelet::service
