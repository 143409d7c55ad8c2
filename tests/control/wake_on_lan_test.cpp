/*
 * Tests keep_hex_digits and send_wake_on_lan, which strips a MAC address to its hex digits,
 * requires exactly twelve, resolves the destination and sends one magic packet by UDP. A loopback
 * receiver bound to a local port catches the datagram, and expected_packet builds the bytes it
 * must equal.
 */
#include "control/wake_on_lan.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "support/loopback_udp.hpp"

namespace nudgelet::control {
namespace {

using testing::expected_packet;
using testing::LoopbackReceiver;

TEST(KeepHexDigits, KeepsOnlyAsciiHexDigits) {
  // Every non-hex character is dropped and letter case is kept.
  EXPECT_EQ(keep_hex_digits("AA:bb-Cc.dd ee_FF"), "AAbbCcddeeFF");
  // 'x', 'z' and the non-ASCII é are dropped, so "0x12:zz:éf" keeps 0, 1, 2 and f, giving "012f".
  EXPECT_EQ(keep_hex_digits("0x12:zz:\u00E9f"), "012f");
  EXPECT_EQ(keep_hex_digits(""), "");
}

TEST(WakeOnLan, SendsOneMagicPacketPerMacForm) {
  const std::array<std::uint8_t, 6> octets{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  // The trailing "(gym, ring)" holds no hex digits, so this form still reduces to the same twelve
  // digits.
  for (std::string mac : {"AA:BB:CC:DD:EE:FF", "aa-bb-cc-dd-ee-ff", "aabb.ccdd.eeff", "AABBCCDDEEFF",
                          "AA:BB:CC:DD:EE:FF (gym, ring)"}) {
    LoopbackReceiver receiver;
    ASSERT_TRUE(send_wake_on_lan(mac, "127.0.0.1", receiver.port()).has_value()) << mac;
    EXPECT_EQ(receiver.receive(), expected_packet(octets)) << mac;
  }
  LoopbackReceiver receiver;
  ASSERT_TRUE(send_wake_on_lan("01:23:45:67:89:AB", "localhost", receiver.port()).has_value());
  auto packet = receiver.receive();
  ASSERT_TRUE(packet.has_value());
  // A magic packet is 6 bytes of 0xFF followed by the MAC repeated 16 times: 6 + 16 × 6 = 102.
  EXPECT_EQ(packet->size(), 102u);
  EXPECT_EQ(*packet, expected_packet({0x01, 0x23, 0x45, 0x67, 0x89, 0xAB}));
}

TEST(WakeOnLan, RefusesMacsWithoutTwelveDigitsAndUnresolvableDestinations) {
  // Counts are 10, 14, 0 and 18 digits. In the 0x form each "0x" leaves its 0 behind, so six
  // octets give 18.
  for (std::string mac : {"AA:BB:CC:DD:EE", "AA:BB:CC:DD:EE:FF:00", "0xAA:0xBB:0xCC:0xDD:0xEE:0xFF", ""}) {
    auto sent = send_wake_on_lan(mac, "127.0.0.1", 9);
    ASSERT_FALSE(sent.has_value()) << mac;
    EXPECT_EQ(sent.error().message(), "MAC address must contain exactly 12 hex digits");
  }
  auto empty_destination = send_wake_on_lan("AABBCCDDEEFF", "", 9);
  ASSERT_FALSE(empty_destination.has_value());
  // Only a non-empty message is required here. Its text is reused below to compare the bracketed
  // failure.
  EXPECT_FALSE(empty_destination.error().message().empty());
  EXPECT_FALSE(send_wake_on_lan("AABBCCDDEEFF", "no-such-host.invalid", 9).has_value());

  // Brackets hold only an IPv6 address: an IPv4 one in them is no destination.
  LoopbackReceiver receiver;
  auto bracketed = send_wake_on_lan("AABBCCDDEEFF", "[127.0.0.1]", receiver.port());
  ASSERT_FALSE(bracketed.has_value());
  // A bracketed IPv4 address fails with the same message as an empty destination.
  EXPECT_EQ(bracketed.error().message(), empty_destination.error().message());
  EXPECT_FALSE(send_wake_on_lan("AABBCCDDEEFF", "[]", receiver.port()).has_value());
}

}  // namespace
}  // namespace nudgelet::control
