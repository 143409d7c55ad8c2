#pragma once
// Wake-on-LAN: the magic packet for a MAC address, sent as one UDP broadcast datagram.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace nudgelet::control {

inline constexpr std::string_view default_wake_broadcast = "255.255.255.255";
inline constexpr std::uint16_t default_wake_port = 9;

// The ASCII hexadecimal digits of the text, in order.
std::string keep_hex_digits(std::string_view text);

// Six 0xFF octets, then the MAC sixteen times.
std::array<std::uint8_t, 102> magic_packet(const std::array<std::uint8_t, 6>& mac);

// One magic packet as a UDP datagram from 0.0.0.0:0 with SO_BROADCAST to broadcast:port (an IP
// address, or a host name the resolver looks up). Errors: "MAC address must contain exactly 12
// hex digits", or the socket's or resolver's error text.
support::Status send_wake_on_lan(std::string_view mac, std::string_view broadcast, std::uint16_t port);

}  // namespace nudgelet::control
