// The adapter list from GetAdaptersAddresses, and the LAN address rules applied to it.
// Before <windows.h>, whose "interface" macro would clash with a parameter name there.
#include "control/network.hpp"

#include <windows.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/win32/backends.hpp"

namespace nudgelet::platform::win32 {
namespace {

std::uint32_t bits(Ipv4 a) {
  return std::uint32_t{a.octets[0]} << 24 | std::uint32_t{a.octets[1]} << 16 | std::uint32_t{a.octets[2]} << 8 |
         a.octets[3];
}

TEST(WindowsNetworkAdapters, ListsNamedAdaptersWithMasksAndBroadcasts) {
  auto lister = make_network_adapters();
  auto adapters = lister->list_adapters();
  ASSERT_TRUE(adapters) << adapters.error().display();
  ASSERT_FALSE(adapters->empty());

  bool saw_loopback = false;
  for (const NetworkAdapter& adapter : *adapters) {
    EXPECT_FALSE(adapter.name.empty());
    if (adapter.mac) {
      EXPECT_EQ(adapter.mac->size() % 3, 2u) << *adapter.mac;
      EXPECT_TRUE(std::all_of(adapter.mac->begin(), adapter.mac->end(),
                              [](char c) { return c == ':' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }));
    }
    for (const AdapterAddress& address : adapter.addresses) {
      const auto* v4 = std::get_if<Ipv4Entry>(&address);
      if (v4 == nullptr) continue;
      if (v4->address.octets[0] == 127) saw_loopback = true;
      ASSERT_TRUE(v4->netmask) << to_dotted(v4->address);
      const std::uint32_t mask = bits(*v4->netmask);
      const std::uint32_t host_bits = ~mask;
      EXPECT_EQ(host_bits & (host_bits + 1), 0u) << "contiguous mask " << to_dotted(*v4->netmask);
      // When Windows lists the subnet broadcast address, it is the address with every host bit set.
      if (v4->broadcast) {
        EXPECT_EQ(bits(*v4->broadcast), bits(v4->address) | ~mask) << to_dotted(v4->address);
      }
    }
  }
  EXPECT_TRUE(saw_loopback);

  // Loopback and link-local addresses never become the LAN address.
  for (Ipv4 candidate : control::collect_lan_ipv4_candidates(*adapters)) {
    EXPECT_NE(candidate.octets[0], 127);
    EXPECT_FALSE(candidate.octets[0] == 169 && candidate.octets[1] == 254);
  }
}

TEST(WindowsNetworkAdapters, TheProbedAddressBelongsToAListedAdapter) {
  // Connecting the probe's datagram socket sends nothing.
  auto lister = make_network_adapters();
  auto probed = lister->probe_outgoing_ipv4();
  if (!probed) GTEST_SKIP() << "no route on this machine";
  auto details = control::primary_interface_details(*lister);
  ASSERT_TRUE(details) << to_dotted(*probed);
  EXPECT_EQ(details->local_ip, to_dotted(*probed));
  EXPECT_EQ(details->ping_address, details->local_ip);
  EXPECT_TRUE(details->subnet_mask.has_value());
}

}  // namespace
}  // namespace nudgelet::platform::win32
