#pragma once
// The PC's LAN IPv4 address and the interface that carries it: what phones need to reach the PC
// and to wake it later. Nothing is cached and nothing is logged; every failure ends in none.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/network_adapters.hpp"

namespace nudgelet::control {

inline constexpr std::uint16_t wake_on_lan_port = 9;

struct NetworkDetails {
  std::string interface_name;
  std::string local_ip;  // dotted decimal
  std::optional<std::string> mac_address;
  std::optional<std::string> subnet_mask;
  std::optional<std::string> broadcast_address;
  std::optional<std::string> ping_address;  // always local_ip
  std::uint16_t wol_port = wake_on_lan_port;
  bool operator==(const NetworkDetails&) const = default;
};

// The address the OS would send from towards the internet; without a route, the first private
// (10/8, 172.16/12, 192.168/16) candidate of the adapters that are up with a carrier and not
// point-to-point, else the first such candidate.
std::optional<std::string> detect_lan_ipv4(const platform::NetworkAdapters& lister);

// IPv4 addresses outside 127.0.0.0/8 and 169.254.0.0/16, interfaces and their addresses in the
// lister's order; repeats kept.
std::vector<platform::Ipv4> collect_lan_ipv4_candidates(std::span<const platform::NetworkAdapter> interfaces);

// The details of the first listed interface holding detect_lan_ipv4's address.
std::optional<NetworkDetails> primary_interface_details(const platform::NetworkAdapters& lister);

// The details of `adapter` when one of its IPv4 entries is `address`.
std::optional<NetworkDetails> interface_details_for(const platform::NetworkAdapter& adapter, platform::Ipv4 address);

}  // namespace nudgelet::control
