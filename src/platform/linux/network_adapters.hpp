#pragma once
// The Linux network adapter lister (getifaddrs, AF_PACKET for the MAC, rtnetlink for the
// broadcast addresses) and route probe.

#include <memory>

#include "platform/network_adapters.hpp"

namespace nudgelet::platform::linux_backend {

std::unique_ptr<NetworkAdapters> make_network_adapters();

}  // namespace nudgelet::platform::linux_backend
