// The adapter list from GetAdaptersAddresses, its translation into the program's terms, and the
// LAN address rules applied to it.
// Before <windows.h>, whose "interface" macro would clash with a parameter name there.
#include "control/network.hpp"

#include <winsock2.h>
#include <windows.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fakes/fake_network.hpp"
#include "platform/win32/adapter_record.hpp"
#include "platform/win32/backends.hpp"

namespace nudgelet::platform::win32 {
namespace {

std::uint32_t bits(Ipv4 a) {
  return std::uint32_t{a.octets[0]} << 24 | std::uint32_t{a.octets[1]} << 16 | std::uint32_t{a.octets[2]} << 8 |
         a.octets[3];
}

// Runs against the machine's real adapters, so it checks only properties every listing must have
// rather than particular names or addresses.
TEST(WindowsNetworkAdapters, ListsNamedAdaptersWithMasksAndBroadcasts) {
  auto lister = make_network_adapters();
  auto adapters = lister->list_adapters();
  ASSERT_TRUE(adapters) << adapters.error().display();
  ASSERT_FALSE(adapters->empty());

  bool saw_loopback = false;
  for (const NetworkAdapter& adapter : *adapters) {
    EXPECT_FALSE(adapter.name.empty());
    if (adapter.mac) {
      // A MAC of n bytes prints as n pairs joined by n-1 colons, 3n-1 characters in all; 6 bytes
      // give 17, and 17 % 3 is 2.
      EXPECT_EQ(adapter.mac->size() % 3, 2u) << *adapter.mac;
      EXPECT_TRUE(std::all_of(adapter.mac->begin(), adapter.mac->end(),
                              [](char c) { return c == ':' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }));
    }
    for (const AdapterAddress& address : adapter.addresses) {
      const auto* v4 = std::get_if<Ipv4Entry>(&address);
      if (v4 == nullptr) continue;
      if (v4->address.octets[0] == 127) {
        saw_loopback = true;
        EXPECT_TRUE(adapter.link_up) << adapter.name;  // loopback is always connected
        EXPECT_FALSE(adapter.point_to_point) << adapter.name;
      }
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
  // A machine with no route gives no probed address; the rest of the test needs one, so it is
  // skipped rather than failed.
  if (!probed) GTEST_SKIP() << "no route on this machine";
  // The details must come from an adapter whose IPv4 address equals the probed one; a missing
  // match fails here.
  auto details = control::primary_interface_details(*lister);
  ASSERT_TRUE(details) << to_dotted(*probed);
  EXPECT_EQ(details->local_ip, to_dotted(*probed));
  EXPECT_EQ(details->ping_address, details->local_ip);
  EXPECT_TRUE(details->subnet_mask.has_value());
}


// One adapter laid out as GetAdaptersAddresses gives it: one IPv4 address with its on-link
// prefix length, and the /32 prefixes Windows lists beside it.
class NativeAdapter {
 public:
  // Builds an IP_ADAPTER_ADDRESSES whose pointers all lead into this object's own members. The
  // host vectors are sized in the initializer list and never resized afterwards, so the addresses
  // taken of their elements stay valid for the object's life.
  NativeAdapter(const wchar_t* name, const char* address, UINT8 prefix_length, std::vector<const char*> hosts,
                IF_OPER_STATUS status = IfOperStatusUp, IFTYPE type = IF_TYPE_ETHERNET_CSMACD)
      : name_(name), address_(socket_address(address)), hosts_(hosts.size()), prefixes_(hosts.size()) {
    unicast_.Address.lpSockaddr = reinterpret_cast<SOCKADDR*>(&address_);
    unicast_.Address.iSockaddrLength = sizeof address_;
    unicast_.OnLinkPrefixLength = prefix_length;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      hosts_[i] = socket_address(hosts[i]);
      prefixes_[i].Address.lpSockaddr = reinterpret_cast<SOCKADDR*>(&hosts_[i]);
      prefixes_[i].Address.iSockaddrLength = sizeof hosts_[i];
      prefixes_[i].PrefixLength = 32;
      // Chains the prefixes in list order; the last one's Next is null and ends the walk.
      prefixes_[i].Next = i + 1 < hosts.size() ? &prefixes_[i + 1] : nullptr;
    }
    native_.FriendlyName = name_.data();
    native_.FirstUnicastAddress = &unicast_;
    // With no hosts the prefix list is empty and FirstPrefix is null, not a pointer into an empty
    // vector.
    native_.FirstPrefix = prefixes_.empty() ? nullptr : prefixes_.data();
    native_.OperStatus = status;
    native_.IfType = type;
    // Only the Ethernet type gets a physical address, bytes A0 to A5, which the route-less test
    // expects to see printed as its MAC.
    native_.PhysicalAddressLength = type == IF_TYPE_ETHERNET_CSMACD ? 6 : 0;
    for (ULONG i = 0; i < native_.PhysicalAddressLength; ++i) native_.PhysicalAddress[i] = static_cast<BYTE>(0xA0 + i);
  }
  // A copy would keep pointers into the original's members, so copying and assignment are removed.
  NativeAdapter(const NativeAdapter&) = delete;
  NativeAdapter& operator=(const NativeAdapter&) = delete;
  const IP_ADAPTER_ADDRESSES& native() const { return native_; }

 private:
  static sockaddr_in socket_address(const char* text) {
    sockaddr_in out{};
    out.sin_family = AF_INET;
    // Dereferences the parse result unchecked, so every address given to the constructor must be
    // valid dotted text.
    const Ipv4 address = *parse_ipv4(text);
    // The octets go into sin_addr in order, the network byte order it holds, so the first octet is
    // the first byte.
    std::memcpy(&out.sin_addr, address.octets.data(), address.octets.size());
    return out;
  }

  std::wstring name_;
  sockaddr_in address_;
  IP_ADAPTER_UNICAST_ADDRESS unicast_{};
  std::vector<sockaddr_in> hosts_;
  std::vector<IP_ADAPTER_PREFIX> prefixes_;
  IP_ADAPTER_ADDRESSES native_{};
};

std::optional<std::string> broadcast_of(const NetworkAdapter& adapter) {
  // Takes the first address, which must be IPv4: at throws on an empty list and get throws on any
  // other alternative.
  const auto& entry = std::get<Ipv4Entry>(adapter.addresses.at(0));
  return entry.broadcast ? std::optional(to_dotted(*entry.broadcast)) : std::nullopt;
}

TEST(WindowsAdapterRecord, BroadcastOnlyWhereTheSubnetHasOneAndWindowsListsIt) {
  struct Case {
    const char* address;
    UINT8 prefix_length;
    std::vector<const char*> hosts;  // the /32 prefixes listed
    std::optional<std::string> expected;
  };
  // As Windows lists them: the host itself, then the subnet's broadcast address where it has one.
  const std::vector<Case> cases = {
      {"192.168.1.20", 24, {"192.168.1.20", "192.168.1.255"}, "192.168.1.255"},
      {"10.1.2.2", 30, {"10.1.2.2", "10.1.2.3"}, "10.1.2.3"},
      {"192.168.1.20", 24, {"192.168.1.20"}, std::nullopt},
      {"10.1.2.2", 31, {"10.1.2.2", "10.1.2.3"}, std::nullopt},  // .3 is the peer
      {"10.1.2.3", 32, {"10.1.2.3"}, std::nullopt},              // the PC itself
  };
  for (const Case& c : cases) {
    const NativeAdapter native(L"Ethernet", c.address, c.prefix_length, c.hosts);
    // The prefix is widened to int so the stream prints its number and not a character.
    EXPECT_EQ(broadcast_of(adapter_from(native.native())), c.expected) << c.address << "/" << int{c.prefix_length};
  }
}

// The cases expect link_up only from IfOperStatusUp, whatever the type, and point_to_point only
// for the tunnel and PPP types.
TEST(WindowsAdapterRecord, ConnectedAndPointToPointFromStatusAndType) {
  struct Case {
    IF_OPER_STATUS status;
    IFTYPE type;
    bool link_up;
    bool point_to_point;
  };
  const std::vector<Case> cases = {
      {IfOperStatusUp, IF_TYPE_ETHERNET_CSMACD, true, false},
      {IfOperStatusUp, IF_TYPE_IEEE80211, true, false},
      {IfOperStatusDown, IF_TYPE_ETHERNET_CSMACD, false, false},  // a cable unplugged or the adapter disabled
      {IfOperStatusDormant, IF_TYPE_IEEE80211, false, false},
      {IfOperStatusLowerLayerDown, IF_TYPE_ETHERNET_CSMACD, false, false},
      {IfOperStatusUp, IF_TYPE_TUNNEL, true, true},
      {IfOperStatusUp, IF_TYPE_PPP, true, true},
  };
  for (const Case& c : cases) {
    // Every case uses the same address and hosts, so status and type are the only inputs that
    // change.
    const NativeAdapter native(L"Connection", "192.168.1.20", 24, {"192.168.1.20"}, c.status, c.type);
    const NetworkAdapter adapter = adapter_from(native.native());
    EXPECT_EQ(adapter.link_up, c.link_up) << c.status << " " << c.type;
    EXPECT_EQ(adapter.point_to_point, c.point_to_point) << c.status << " " << c.type;
  }
}

TEST(WindowsAdapterRecord, WithoutARouteTheConnectedLanIsAdvertised) {
  // The three adapters are given in order, down, point-to-point, then an up Ethernet LAN; the
  // expected result is the last one.
  const NativeAdapter unplugged(L"Ethernet 2", "192.168.5.5", 24, {"192.168.5.5", "192.168.5.255"}, IfOperStatusDown);
  const NativeAdapter vpn(L"VPN", "10.8.0.2", 24, {"10.8.0.2", "10.8.0.255"}, IfOperStatusUp, IF_TYPE_PPP);
  const NativeAdapter lan(L"Ethernet", "192.168.1.20", 24, {"192.168.1.20", "192.168.1.255"});
  fakes::FakeNetworkAdapters network;
  // No route means primary_interface_details has no probed address to match and must choose among
  // the listed adapters.
  network.set_route(std::nullopt);
  network.set_adapters({adapter_from(unplugged.native()), adapter_from(vpn.native()), adapter_from(lan.native())});
  const auto details = control::primary_interface_details(network);
  ASSERT_TRUE(details);
  EXPECT_EQ(details->interface_name, "Ethernet");
  EXPECT_EQ(details->local_ip, "192.168.1.20");
  // The MAC built from the Ethernet type's bytes A0 to A5, in upper-case hex joined by colons.
  EXPECT_EQ(details->mac_address, "A0:A1:A2:A3:A4:A5");
  // The /24 on-link prefix turned into a dotted mask.
  EXPECT_EQ(details->subnet_mask, "255.255.255.0");
  EXPECT_EQ(details->broadcast_address, "192.168.1.255");
}

}  // namespace
}  // namespace nudgelet::platform::win32
