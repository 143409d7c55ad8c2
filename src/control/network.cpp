/*
 * Finds the PC's LAN IPv4 address and describes the adapter that holds it. detect_lan_ipv4_with
 * first takes the platform's outgoing-route probe as it is. Only when that gives nothing does it
 * list the adapters, drop those not reachable from the LAN, collect candidates and prefer a
 * private one. primary_interface_details repeats that detection, lists the adapters a second time
 * and hands each one to interface_details_for until one holds the address. Every failure along the
 * way ends in std::nullopt.
 */
#include "control/network.hpp"

#include <vector>

namespace nudgelet::control {

namespace {

using platform::Ipv4;

bool in_prefix(Ipv4 address, Ipv4 network, int prefix_length) {
  for (int bit = 0; bit < prefix_length; ++bit) {
    const auto byte = static_cast<std::size_t>(bit / 8);
    const auto mask = static_cast<std::uint8_t>(0x80u >> (bit % 8));
    if ((address.octets[byte] & mask) != (network.octets[byte] & mask)) return false;
  }
  return true;
}

bool is_private(Ipv4 address) {
  return in_prefix(address, Ipv4{{10, 0, 0, 0}}, 8) || in_prefix(address, Ipv4{{172, 16, 0, 0}}, 12) ||
         in_prefix(address, Ipv4{{192, 168, 0, 0}}, 16);
}

std::optional<std::vector<platform::NetworkAdapter>> list_adapters(const platform::NetworkAdapters& lister) {
  auto adapters = lister.list_adapters();
  if (!adapters) return std::nullopt;
  return std::move(*adapters);
}

// A phone on the LAN can sit at the other end only of an adapter that is up with a carrier and
// is not a point-to-point link.
bool reachable_from_lan(const platform::NetworkAdapter& adapter) { return adapter.link_up && !adapter.point_to_point; }

std::optional<Ipv4> detect_lan_ipv4_with(const platform::NetworkAdapters& lister) {
  // The probed address is returned without the loopback, link-local and private checks that listed
  // candidates go through.
  if (auto outgoing = lister.probe_outgoing_ipv4()) return outgoing;
  auto adapters = list_adapters(lister);
  if (!adapters) return std::nullopt;
  std::erase_if(*adapters, [](const auto& adapter) { return !reachable_from_lan(adapter); });
  const std::vector<Ipv4> candidates = collect_lan_ipv4_candidates(*adapters);
  if (candidates.empty()) return std::nullopt;
  for (Ipv4 candidate : candidates) {
    if (is_private(candidate)) return candidate;
  }
  // With no private candidate, the first public one in adapter order is chosen.
  return candidates.front();
}

}  // namespace

std::vector<Ipv4> collect_lan_ipv4_candidates(std::span<const platform::NetworkAdapter> interfaces) {
  std::vector<Ipv4> candidates;
  for (const auto& adapter : interfaces) {
    for (const auto& entry : adapter.addresses) {
      const auto* v4 = std::get_if<platform::Ipv4Entry>(&entry);
      if (v4 == nullptr) continue;
      if (in_prefix(v4->address, Ipv4{{127, 0, 0, 0}}, 8) || in_prefix(v4->address, Ipv4{{169, 254, 0, 0}}, 16)) {
        continue;
      }
      candidates.push_back(v4->address);
    }
  }
  return candidates;
}

std::optional<std::string> detect_lan_ipv4(const platform::NetworkAdapters& lister) {
  auto address = detect_lan_ipv4_with(lister);
  if (!address) return std::nullopt;
  return platform::to_dotted(*address);
}

std::optional<NetworkDetails> primary_interface_details(const platform::NetworkAdapters& lister) {
  const std::optional<std::string> text = detect_lan_ipv4(lister);
  if (!text) return std::nullopt;
  // The detected address travels as dotted text and is parsed back into an Ipv4 for the byte
  // comparison in interface_details_for.
  const std::optional<Ipv4> address = platform::parse_ipv4(*text);
  if (!address) return std::nullopt;
  auto adapters = list_adapters(lister);
  if (!adapters) return std::nullopt;
  for (const auto& adapter : *adapters) {
    if (auto details = interface_details_for(adapter, *address)) return details;
  }
  return std::nullopt;
}

std::optional<NetworkDetails> interface_details_for(const platform::NetworkAdapter& adapter, Ipv4 address) {
  for (const auto& entry : adapter.addresses) {
    const auto* v4 = std::get_if<platform::Ipv4Entry>(&entry);
    if (v4 == nullptr || v4->address != address) continue;
    const std::string dotted = platform::to_dotted(address);
    NetworkDetails details{
        .interface_name = adapter.name,
        .local_ip = dotted,
        .mac_address = std::nullopt,
        .subnet_mask = std::nullopt,
        .broadcast_address = std::nullopt,
        .ping_address = dotted,
        .wol_port = wake_on_lan_port,
    };
    // An empty MAC text is treated like a missing one. Netmask and broadcast stay unset when the
    // entry lacks them.
    if (adapter.mac && !adapter.mac->empty()) details.mac_address = *adapter.mac;
    if (v4->netmask) details.subnet_mask = platform::to_dotted(*v4->netmask);
    if (v4->broadcast) details.broadcast_address = platform::to_dotted(*v4->broadcast);
    return details;
  }
  return std::nullopt;
}

}  // namespace nudgelet::control
