#include "platform/linux/network_adapters.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace nudgelet::platform::linux_backend {
namespace {

TEST(LinuxNetworkAdapters, ListsLoopbackWithItsNetmaskAndNoMac) {
  const auto adapters = make_network_adapters()->list_adapters();
  ASSERT_TRUE(adapters) << adapters.error().display();
  const auto lo = std::find_if(adapters->begin(), adapters->end(), [](const auto& a) { return a.name == "lo"; });
  ASSERT_NE(lo, adapters->end());
  EXPECT_EQ(lo->mac, std::nullopt);
  const Ipv4Entry expected{.address = {{127, 0, 0, 1}}, .netmask = Ipv4{{255, 0, 0, 0}}, .broadcast = std::nullopt};
  EXPECT_NE(std::find(lo->addresses.begin(), lo->addresses.end(), AdapterAddress(expected)), lo->addresses.end());
  // Every MAC the lister reports has the upper-case colon-separated form.
  for (const auto& adapter : *adapters) {
    if (!adapter.mac) continue;
    EXPECT_EQ(adapter.mac->size() % 3, 2u) << *adapter.mac;
    EXPECT_TRUE(std::none_of(adapter.mac->begin(), adapter.mac->end(), [](char c) { return c >= 'a' && c <= 'f'; }));
  }
}

}  // namespace
}  // namespace nudgelet::platform::linux_backend
