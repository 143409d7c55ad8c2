#pragma once
// The IPv4 addresses the kernel holds, with their broadcast addresses, read over rtnetlink
// (RTM_GETADDR). getifaddrs cannot say whether an address has a broadcast address: where the
// kernel holds none, it puts the peer address or the address itself in the broadcast field.

#include <cstddef>
#include <cstdint>
#include <functional>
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
// once the batch holds the end of a complete dump. A malformed batch, a netlink error or a dump
// that failed part-way is an error; one that the address table changed under is of kind
// Interrupted.
support::Result<bool> read_address_batch(std::span<const std::byte> batch, std::uint32_t sequence,
                                         std::vector<KernelIpv4Address>& out);

// Dumps taken, at most, for one list: the kernel stops a dump that the address table changed
// under (an address added or removed meanwhile), and a fresh dump then usually gets the whole
// list; a table that keeps changing must not hold the caller, so after that many it is an error.
constexpr int dump_attempts = 3;

// The list from `dump`, taken again while it reports the dump interrupted, up to dump_attempts
// dumps in all; any other error at once.
support::Result<std::vector<KernelIpv4Address>> retry_interrupted_dump(
    const std::function<support::Result<std::vector<KernelIpv4Address>>()>& dump);

// Every IPv4 address of every interface, in the kernel's order.
support::Result<std::vector<KernelIpv4Address>> kernel_ipv4_addresses();

}  // namespace nudgelet::platform::linux_backend
