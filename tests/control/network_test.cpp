#include "control/network.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_network.hpp"

namespace nudgelet::control {
namespace {

using fakes::fake_adapter;

struct NetworkTest : ::testing::Test {
  fakes::FakeNetworkAdapters network;
};

TEST_F(NetworkTest, DetectionPrefersTheRouteThenPrivateCandidates) {
  struct Case {
    const char* name;
    std::optional<std::string> route;
    std::vector<std::vector<std::string>> adapters;  // the IPv4 addresses of each adapter
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"route outside private ranges wins", "100.64.0.5", {{"192.168.1.5"}}, "100.64.0.5"},
      {"link-local skipped", std::nullopt, {{"169.254.10.2"}, {"192.168.1.5"}}, "192.168.1.5"},
      {"172.32 is not private", std::nullopt, {{"172.32.0.1"}, {"10.0.0.5"}}, "10.0.0.5"},
      {"no range preferred", std::nullopt, {{"192.168.1.5", "10.0.0.5"}}, "192.168.1.5"},
      {"172.31 is private", std::nullopt, {{"100.64.0.1"}, {"172.31.255.1"}}, "172.31.255.1"},
      {"first public candidate", std::nullopt, {{"127.0.0.1"}, {"100.64.0.1", "100.64.0.2"}}, "100.64.0.1"},
      {"only loopback and link-local", std::nullopt, {{"127.0.0.1", "127.8.0.1"}, {"169.254.1.1"}}, std::nullopt},
      {"no adapters", std::nullopt, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    network.set_route(c.route);
    std::vector<platform::NetworkAdapter> adapters;
    for (std::size_t i = 0; i < c.adapters.size(); ++i) {
      std::vector<fakes::FakeIpv4> entries;
      for (const auto& address : c.adapters[i]) entries.push_back({address});
      adapters.push_back(fake_adapter("if" + std::to_string(i), entries, std::nullopt, true));
    }
    network.set_adapters(adapters);
    EXPECT_EQ(detect_lan_ipv4(network), c.expected) << c.name;
  }
}

TEST_F(NetworkTest, FallbackSkipsAdaptersNoPhoneOnTheLanCanReach) {
  enum State { working, down, tunnel };
  struct Adapter {
    const char* name;
    const char* address;
    State state;
  };
  struct Case {
    const char* name;
    std::optional<std::string> route;
    std::vector<Adapter> adapters;
    std::optional<std::string> expected_address;
    std::optional<std::string> expected_interface;
  };
  const std::vector<Case> cases = {
      {"down adapter listed first", std::nullopt,
       {{"eth1", "192.168.5.5", down}, {"eth0", "192.168.1.20", working}}, "192.168.1.20", "eth0"},
      {"bridge without carrier and tunnel before the LAN", std::nullopt,
       {{"docker0", "172.17.0.1", down}, {"tun0", "10.8.0.2", tunnel}, {"eth0", "192.168.1.20", working}},
       "192.168.1.20", "eth0"},
      {"range preference among reachable adapters only", std::nullopt,
       {{"tun0", "10.8.0.2", tunnel}, {"eth0", "100.64.0.1", working}}, "100.64.0.1", "eth0"},
      {"nothing reachable", std::nullopt, {{"eth1", "192.168.5.5", down}, {"tun0", "10.8.0.2", tunnel}},
       std::nullopt, std::nullopt},
      // The route probe's answer stands, even for a down adapter's or a full-tunnel VPN's address.
      {"route beside a down adapter", "192.168.1.20",
       {{"eth1", "192.168.5.5", down}, {"eth0", "192.168.1.20", working}}, "192.168.1.20", "eth0"},
      {"route through a tunnel", "10.8.0.2", {{"tun0", "10.8.0.2", tunnel}, {"eth0", "192.168.1.20", working}},
       "10.8.0.2", "tun0"},
  };
  for (const Case& c : cases) {
    network.set_route(c.route);
    std::vector<platform::NetworkAdapter> adapters;
    for (const Adapter& a : c.adapters) {
      auto adapter = fake_adapter(a.name, {{a.address, "255.255.255.0"}}, "AA:BB:CC:DD:EE:FF");
      adapter.link_up = a.state != down;
      adapter.point_to_point = a.state == tunnel;
      adapters.push_back(adapter);
    }
    network.set_adapters(adapters);
    EXPECT_EQ(detect_lan_ipv4(network), c.expected_address) << c.name;
    const auto details = primary_interface_details(network);
    EXPECT_EQ(details ? std::optional(details->interface_name) : std::nullopt, c.expected_interface) << c.name;
  }
}

TEST_F(NetworkTest, ListingFailureWithoutRouteGivesNone) {
  network.set_route(std::nullopt);
  network.fail_listing("adapters unavailable");
  EXPECT_EQ(detect_lan_ipv4(network), std::nullopt);
  EXPECT_EQ(primary_interface_details(network), std::nullopt);
}

TEST_F(NetworkTest, CandidatesKeepOrderAndRepeatsAndSkipIpv6) {
  const std::vector<platform::NetworkAdapter> adapters = {
      fake_adapter("a", {{"10.0.0.1"}, {"127.0.0.1"}, {"10.0.0.1"}}, std::nullopt, true),
      fake_adapter("b", {{"169.254.0.9"}, {"8.8.4.4"}}),
  };
  std::vector<std::string> texts;
  for (auto address : collect_lan_ipv4_candidates(adapters)) texts.push_back(platform::to_dotted(address));
  EXPECT_EQ(texts, (std::vector<std::string>{"10.0.0.1", "10.0.0.1", "8.8.4.4"}));
}

TEST_F(NetworkTest, PrimaryDetailsDescribeTheFirstAdapterHoldingTheAddress) {
  network.set_route("192.168.1.20");
  network.set_adapters({
      fake_adapter("Loopback", {{"127.0.0.1", "255.0.0.0"}}),
      fake_adapter("Wi-Fi", {{"10.1.0.3"}, {"192.168.1.20", "255.255.255.0", "192.168.1.255"}}, "AA:BB:CC:DD:EE:FF",
                   true),
      fake_adapter("Copy", {{"192.168.1.20", "255.255.0.0"}}, "11:22:33:44:55:66"),
  });
  const NetworkDetails expected{
      .interface_name = "Wi-Fi",
      .local_ip = "192.168.1.20",
      .mac_address = "AA:BB:CC:DD:EE:FF",
      .subnet_mask = "255.255.255.0",
      .broadcast_address = "192.168.1.255",
      .ping_address = "192.168.1.20",
      .wol_port = 9,
  };
  EXPECT_EQ(primary_interface_details(network), expected);
  EXPECT_EQ(network.listing_count(), 1);
}

TEST_F(NetworkTest, FallbackListsTwiceAndAddressHeldByNoAdapterGivesNone) {
  network.set_route(std::nullopt);
  network.set_adapters({fake_adapter("tun0", {{"100.64.0.1"}})});
  const auto details = primary_interface_details(network);
  ASSERT_TRUE(details);
  EXPECT_EQ(details->interface_name, "tun0");
  EXPECT_EQ(details->mac_address, std::nullopt);  // a tunnel has no hardware address
  EXPECT_EQ(details->subnet_mask, std::nullopt);
  EXPECT_EQ(details->broadcast_address, std::nullopt);
  EXPECT_EQ(network.listing_count(), 2);

  network.set_route("100.64.0.5");
  EXPECT_EQ(primary_interface_details(network), std::nullopt);
}

TEST_F(NetworkTest, DetailsForOneInterface) {
  const auto adapter = fake_adapter("eth0", {{"10.0.0.5", "255.0.0.0", "10.255.255.255"}}, "");
  const auto details = interface_details_for(adapter, *platform::parse_ipv4("10.0.0.5"));
  ASSERT_TRUE(details);
  EXPECT_EQ(details->mac_address, std::nullopt);  // an empty MAC text counts as none
  EXPECT_EQ(details->subnet_mask, "255.0.0.0");
  EXPECT_EQ(details->broadcast_address, "10.255.255.255");
  EXPECT_EQ(details->ping_address, "10.0.0.5");
  EXPECT_EQ(interface_details_for(adapter, *platform::parse_ipv4("10.0.0.6")), std::nullopt);
}

TEST_F(NetworkTest, WithoutARouteOrAListingNothingIsFound) {
  network.set_route(std::nullopt);
  network.fail_listing("adapters unavailable");
  EXPECT_EQ(detect_lan_ipv4(network), std::nullopt);
  EXPECT_EQ(primary_interface_details(network), std::nullopt);
}

TEST(Ipv4Text, SubnetBroadcastOnlyWhereTheSubnetHasOne) {
  struct Case {
    const char* address;
    int prefix_length;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"192.168.1.20", 24, "192.168.1.255"}, {"10.1.2.2", 30, "10.1.2.3"},   {"10.1.2.2", 31, std::nullopt},
      {"10.1.2.3", 32, std::nullopt},        {"172.17.0.1", 16, "172.17.255.255"}, {"10.0.0.5", 8, "10.255.255.255"},
      {"10.0.0.5", 0, "255.255.255.255"},    {"10.0.0.5", 33, std::nullopt}, {"10.0.0.5", -1, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto broadcast = platform::subnet_broadcast(*platform::parse_ipv4(c.address), c.prefix_length);
    EXPECT_EQ(broadcast ? std::optional(platform::to_dotted(*broadcast)) : std::nullopt, c.expected)
        << c.address << "/" << c.prefix_length;
  }
}

TEST(Ipv4Text, ParseAndFormat) {
  EXPECT_EQ(platform::to_dotted(*platform::parse_ipv4("0.10.200.255")), "0.10.200.255");
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4 ", " 1.2.3.4", "1..3.4",
                          "a.b.c.d", "1.2.3.1234", "::1"}) {
    EXPECT_EQ(platform::parse_ipv4(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace nudgelet::control
