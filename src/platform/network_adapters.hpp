#pragma once
// The network adapter lister and the outgoing-route probe: what the LAN address detection needs
// to know about the PC's network interfaces.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/error.hpp"

namespace nudgelet::platform {

struct Ipv4 {
  std::array<std::uint8_t, 4> octets{};
  bool operator==(const Ipv4&) const = default;
};

// Dotted decimal, such as "192.168.1.20".
std::string to_dotted(Ipv4 address);
// Four decimal numbers from 0 to 255 joined by "."; no blanks, signs or leading zeros.
std::optional<Ipv4> parse_ipv4(std::string_view text);

// The address with every host bit of its prefix set; none for a /31 (a link of two hosts) or a
// /32 (the host alone), whose subnets have no broadcast address, and for a length above 32.
std::optional<Ipv4> subnet_broadcast(Ipv4 address, int prefix_length);

struct Ipv4Entry {
  Ipv4 address;
  std::optional<Ipv4> netmask;
  // The subnet broadcast address the system holds for this address; none on a link without
  // broadcast, where it holds none, and never the address itself.
  std::optional<Ipv4> broadcast;
  bool operator==(const Ipv4Entry&) const = default;
};

struct Ipv6Entry {
  std::array<std::uint8_t, 16> address{};
  bool operator==(const Ipv6Entry&) const = default;
};

using AdapterAddress = std::variant<Ipv4Entry, Ipv6Entry>;

struct NetworkAdapter {
  std::string name;                       // as the system shows the connection
  std::vector<AdapterAddress> addresses;  // in the system's order
  // Hardware address, each byte two upper-case hex digits joined by ":"; none without one.
  std::optional<std::string> mac;
  // Switched on and with a working link (a cable plugged in, a bridge with a connected port, an
  // associated Wi-Fi); a LAN phone can reach only such an adapter.
  bool link_up = true;
  // A link with one peer at its other end (a VPN tunnel, PPP), never a phone on the LAN.
  bool point_to_point = false;
  bool operator==(const NetworkAdapter&) const = default;
};

// Where the route probe points: a public address the OS would route to the internet. Connecting
// a UDP socket to it sends nothing.
inline constexpr Ipv4 route_probe_address{{8, 8, 8, 8}};
inline constexpr std::uint16_t route_probe_port = 80;

class NetworkAdapters {
 public:
  virtual ~NetworkAdapters() = default;

  // Every network adapter of the PC, in the system's order.
  virtual support::Result<std::vector<NetworkAdapter>> list_adapters() const = 0;

  // The local IPv4 address of a UDP socket bound to 0.0.0.0:0 and connected to
  // route_probe_address:route_probe_port; none when a step fails or the local address is IPv6.
  virtual std::optional<Ipv4> probe_outgoing_ipv4() const = 0;
};

}  // namespace nudgelet::platform
