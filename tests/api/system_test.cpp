/*
 * Tests the system helpers: `keep_hex_digits`; `send_wake_on_lan`, which sends magic packets to a
 * loopback UDP receiver; and `run_program` and `run_power_action`, which go through a fake process
 * runner installed with `ScopedServices`. It also runs the /v1/wake route end to end over
 * `ApiFixture`. A magic packet is six 0xFF bytes followed by the six MAC octets repeated sixteen
 * times, 6 + 16 × 6 = 102 bytes.
 */
#include "api/system.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "api_fixture.hpp"
#include "fakes/fake_process_runner.hpp"
#include "platform/services.hpp"

namespace nudgelet::api {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using testing::ApiFixture;
using testing::make_request;
using testing::test_api_token;
using testing::token;

// A UDP socket on loopback that a wake packet is sent to.
class LoopbackReceiver {
 public:
  // Port 0 lets the system pick a free port, which `port()` then reports to the sender.
  LoopbackReceiver() : socket_(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  std::uint16_t port() const { return socket_.local_endpoint().port(); }
  // One datagram; the bound only keeps a lost datagram from hanging the test.
  std::optional<std::vector<std::uint8_t>> receive() {
    std::vector<std::uint8_t> buffer(2048);
    std::optional<std::size_t> received;
    // The handler captures `buffer` and `received` by reference, so it must have run before
    // `receive` returns.
    socket_.async_receive(asio::buffer(buffer), [&](boost::system::error_code ec, std::size_t n) {
      if (!ec) received = n;
    });
    io_.run_for(std::chrono::seconds(10));
    // On a timeout the pending receive is cancelled, and `run` lets its aborted handler finish
    // while the captured locals still exist.
    if (!received) {
      socket_.cancel();
      io_.restart();
      io_.run();
      return std::nullopt;
    }
    // `run_for` leaves the context stopped, so `restart` is needed before the next `receive` can
    // run it again.
    io_.restart();
    buffer.resize(*received);
    return buffer;
  }

 private:
  asio::io_context io_;
  udp::socket socket_;
};

std::vector<std::uint8_t> expected_packet(const std::array<std::uint8_t, 6>& mac) {
  std::vector<std::uint8_t> packet(6, 0xFF);
  for (int i = 0; i < 16; ++i) packet.insert(packet.end(), mac.begin(), mac.end());
  return packet;
}

TEST(KeepHexDigits, KeepsOnlyAsciiHexDigits) {
  EXPECT_EQ(keep_hex_digits("AA:bb-Cc.dd ee_FF"), "AAbbCcddeeFF");
  // 0x12 keeps 0, 1 and 2 but drops the x. é is dropped while the f after it is kept, so only
  // ASCII hex digits survive.
  EXPECT_EQ(keep_hex_digits("0x12:zz:\u00E9f"), "012f");
  EXPECT_EQ(keep_hex_digits(""), "");
}

TEST(WakeOnLan, SendsOneMagicPacketPerMacForm) {
  const std::array<std::uint8_t, 6> octets{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  // Separators and trailing text are ignored as long as exactly 12 hex digits remain; "(gym,
  // ring)" contains none.
  for (std::string mac : {"AA:BB:CC:DD:EE:FF", "aa-bb-cc-dd-ee-ff", "aabb.ccdd.eeff", "AABBCCDDEEFF",
                          "AA:BB:CC:DD:EE:FF (gym, ring)"}) {
    LoopbackReceiver receiver;
    ASSERT_TRUE(send_wake_on_lan(mac, "127.0.0.1", receiver.port()).has_value()) << mac;
    EXPECT_EQ(receiver.receive(), expected_packet(octets)) << mac;
  }
  LoopbackReceiver receiver;
  // A hostname is resolved rather than parsed as an address.
  ASSERT_TRUE(send_wake_on_lan("01:23:45:67:89:AB", "localhost", receiver.port()).has_value());
  auto packet = receiver.receive();
  ASSERT_TRUE(packet.has_value());
  EXPECT_EQ(packet->size(), 102u);
  EXPECT_EQ(*packet, expected_packet({0x01, 0x23, 0x45, 0x67, 0x89, 0xAB}));
}

TEST(WakeOnLan, RefusesMacsWithoutTwelveDigitsAndUnresolvableDestinations) {
  // The digit counts are 10, 14, 18 (each "0x" adds a 0) and 0, and every one is refused with the
  // same message.
  for (std::string mac : {"AA:BB:CC:DD:EE", "AA:BB:CC:DD:EE:FF:00", "0xAA:0xBB:0xCC:0xDD:0xEE:0xFF", ""}) {
    auto sent = send_wake_on_lan(mac, "127.0.0.1", 9);
    ASSERT_FALSE(sent.has_value()) << mac;
    EXPECT_EQ(sent.error().message(), "MAC address must contain exactly 12 hex digits");
  }
  // An empty destination fails with a non-empty message, which is reused below as the reference
  // for the bracketed IPv4 case.
  auto empty_destination = send_wake_on_lan("AABBCCDDEEFF", "", 9);
  ASSERT_FALSE(empty_destination.has_value());
  EXPECT_FALSE(empty_destination.error().message().empty());
  EXPECT_FALSE(send_wake_on_lan("AABBCCDDEEFF", "no-such-host.invalid", 9).has_value());

  // Brackets hold only an IPv6 address: an IPv4 one in them is no destination.
  LoopbackReceiver receiver;
  auto bracketed = send_wake_on_lan("AABBCCDDEEFF", "[127.0.0.1]", receiver.port());
  ASSERT_FALSE(bracketed.has_value());
  EXPECT_EQ(bracketed.error().message(), empty_destination.error().message());
  EXPECT_FALSE(send_wake_on_lan("AABBCCDDEEFF", "[]", receiver.port()).has_value());
}

class ProgramTest : public ::testing::Test {
 protected:
  // Declared before `scoped`, so the runner and `services` exist before the fake is installed, and
  // it is uninstalled before they are destroyed.
  fakes::FakeProcessRunner runner;
  platform::Services services{.processes = &runner};
  platform::ScopedServices scoped{services};
};

TEST_F(ProgramTest, DescribesExitStatuses) {
  struct Case {
    std::uint32_t code;
    std::string error;
  };
  // Codes up to 0x7FFFFFFF are shown in decimal; with the high bit set they are shown as 8-digit
  // lowercase hex.
  const std::vector<Case> cases = {
      {1190, "shutdown exited with status exit code: 1190"},
      {1, "shutdown exited with status exit code: 1"},
      {0x7FFFFFFF, "shutdown exited with status exit code: 2147483647"},
      {0xC0000005, "shutdown exited with status exit code: 0xc0000005"},
      {0x80000000, "shutdown exited with status exit code: 0x80000000"},
  };
  for (const auto& c : cases) {
    // One queued exit code is consumed per run; once the queue is empty, a run succeeds, as shown
    // after the loop.
    runner.push_exit_code(c.code);
    auto ran = run_program("shutdown", {"/r", "/t", "0"});
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error().display(), c.error);
  }
  EXPECT_TRUE(run_program("shutdown", {}).has_value());
  // A start failure comes back as the very `Error` that was queued.
  runner.push_start_error(support::Error::from_errno(2));
  auto missing = run_program("nope", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), support::Error::from_errno(2));
}

TEST_F(ProgramTest, PowerActionsRunThePlatformsProgramAndAnswer) {
  struct Case {
    SystemAction action;
    std::string program;
    std::string reply;
  };
  // Each action runs its own platform program, and the fake's last recorded run shows which one it
  // was.
  const std::vector<Case> cases = {
      {SystemAction::Sleep, "power-sleep", "sleep command sent"},
      {SystemAction::Restart, "power-restart", "restart command sent"},
      {SystemAction::Shutdown, "power-shutdown", "shutdown command sent"},
      {SystemAction::Lock, "power-lock", "lock command sent"},
      {SystemAction::Logoff, "power-logoff", "logoff command sent"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_power_action(c.action), c.reply);
    EXPECT_EQ(runner.runs().back().program, c.program);
  }
  // A failing power program is reported with its name and exit status, not the action's reply
  // text.
  runner.push_exit_code(5);
  auto failed = run_power_action(SystemAction::Restart);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "power-restart exited with status exit code: 5");
}

class WakeRouteTest : public ::testing::Test {
 protected:
  ApiFixture api;
  Router router = build_api_router(api.state);

  Response post(std::string body, Headers headers) {
    // Every post carries a JSON content type on top of the caller's headers.
    headers.emplace_back("content-type", "application/json");
    return router.handle(make_request("POST", "/v1/wake", std::move(headers), std::move(body)));
  }
};

TEST_F(WakeRouteTest, WakesWithADeviceTokenWhateverThePermissionFlags) {
  api.pair_device("phone-1", "device-secret");
  LoopbackReceiver receiver;
  const std::string body = R"({"mac":"01:23:45:67:89:ab","broadcast":"127.0.0.1","port":)" +
                           std::to_string(receiver.port()) + "}";
  // A paired device's token suffices here; no permission flag is set in this test.
  Response reply = post(body, token("device-secret"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"ok":true,"message":"wake packet sent"})");
  EXPECT_EQ(receiver.receive(), expected_packet({0x01, 0x23, 0x45, 0x67, 0x89, 0xAB}));
}

TEST_F(WakeRouteTest, RefusesBadMacsPairingCodesAndBadBodies) {
  // The MAC is checked after authentication succeeds and yields 400 JSON with the same text
  // `send_wake_on_lan` gives.
  Response bad_mac = post(R"({"mac":"01:23"})", token(test_api_token));
  EXPECT_EQ(bad_mac.status, 400);
  EXPECT_EQ(bad_mac.body, R"({"ok":false,"message":"MAC address must contain exactly 12 hex digits"})");

  const std::string code = api.issue_code();
  // A pairing code is refused with 401 even with a valid body.
  Response with_code = post(R"({"mac":"AABBCCDDEEFF","broadcast":"127.0.0.1"})", token(code));
  EXPECT_EQ(with_code.status, 401);

  // No token is sent, yet the reply is 422, not 401, so the body's shape is checked before
  // authentication.
  Response shape = post(R"({"broadcast":"127.0.0.1"})", {});
  EXPECT_EQ(shape.status, 422);
  EXPECT_THAT(shape.body, ::testing::HasSubstr("missing field `mac`"));
}

}  // namespace
}  // namespace nudgelet::api
