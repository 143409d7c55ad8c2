#pragma once
// The IPv4 addresses the kernel holds, with their broadcast addresses, read over rtnetlink
// (RTM_GETADDR). getifaddrs cannot say whether an address has a broadcast address: where the
// kernel holds none, it puts the peer address or the address itself in the broadcast field.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/network_adapters.hpp"
#include "support/error.hpp"

namespace nudgelet::platform::linux_backend {

struct KernelIpv4Address {
  std::string label;  // the interface's name, or the address's own label ("eth0:1"), as getifaddrs names it
  Ipv4 address;       // the local address
  int prefix_length = 0;
  std::optional<Ipv4> broadcast;  // none when the kernel holds none
  bool operator==(const KernelIpv4Address&) const = default;
};

// Appends the IPv4 addresses of one batch of the dump with this sequence number to `out`; true
// once the batch holds the end of the dump. A malformed batch or a netlink error is an error.
support::Result<bool> read_address_batch(std::span<const std::byte> batch, std::uint32_t sequence,
                                         std::vector<KernelIpv4Address>& out);

// Every IPv4 address of every interface, in the kernel's order.
support::Result<std::vector<KernelIpv4Address>> kernel_ipv4_addresses();

}  // namespace nudgelet::platform::linux_backend
