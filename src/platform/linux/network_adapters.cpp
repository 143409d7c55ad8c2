#include "platform/linux/network_adapters.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/linux/file_descriptor.hpp"
#include "platform/linux/kernel_ipv4_addresses.hpp"

namespace nudgelet::platform::linux_backend {

namespace {

Ipv4 ipv4_of(const sockaddr* address) {
  sockaddr_in in{};
  std::memcpy(&in, address, sizeof in);
  Ipv4 out;
  std::memcpy(out.octets.data(), &in.sin_addr.s_addr, out.octets.size());  // network order
  return out;
}

std::optional<Ipv4> optional_ipv4_of(const sockaddr* address) {
  if (address == nullptr || address->sa_family != AF_INET) return std::nullopt;
  return ipv4_of(address);
}

// Upper-case hex bytes joined by ":"; none for an empty or all-zero address (loopback has one).
std::optional<std::string> mac_text(const sockaddr* address) {
  sockaddr_ll link{};
  std::memcpy(&link, address, sizeof link);
  const std::size_t length = std::min<std::size_t>(link.sll_halen, sizeof link.sll_addr);
  const auto* bytes = link.sll_addr;
  if (length == 0 || std::all_of(bytes, bytes + length, [](unsigned char b) { return b == 0; })) return std::nullopt;
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < length; ++i) {
    if (i != 0) out += ':';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0x0f];
  }
  return out;
}

int prefix_length_of(std::optional<Ipv4> netmask) {
  if (!netmask) return -1;
  int length = 0;
  for (std::uint8_t octet : netmask->octets) length += std::popcount(octet);
  return length;
}

// The broadcast address the kernel holds for this address of a broadcast interface; never the
// address itself (as a /32 may be given). None when the kernel's list could not be read.
std::optional<Ipv4> held_broadcast(const std::vector<KernelIpv4Address>& held, std::string_view label,
                                   const Ipv4Entry& entry) {
  const int prefix_length = prefix_length_of(entry.netmask);
  for (const KernelIpv4Address& kernel : held) {
    if (kernel.label != label || kernel.address != entry.address || kernel.prefix_length != prefix_length) continue;
    if (kernel.broadcast == entry.address) return std::nullopt;
    return kernel.broadcast;
  }
  return std::nullopt;
}

class LinuxNetworkAdapters final : public NetworkAdapters {
 public:
  support::Result<std::vector<NetworkAdapter>> list_adapters() const override {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return support::fail(support::Error::from_errno(errno));
    // An unreadable list only costs the broadcast addresses, which are then unknown.
    const std::vector<KernelIpv4Address> held = kernel_ipv4_addresses().value_or(std::vector<KernelIpv4Address>{});
    std::vector<NetworkAdapter> adapters;
    auto adapter_named = [&adapters](std::string_view name) -> NetworkAdapter& {
      auto found = std::find_if(adapters.begin(), adapters.end(), [&](const auto& a) { return a.name == name; });
      if (found != adapters.end()) return *found;
      adapters.push_back(NetworkAdapter{
          .name = std::string(name), .addresses = {}, .mac = std::nullopt, .link_up = false, .point_to_point = false});
      return adapters.back();
    };
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
      if (entry->ifa_name == nullptr) continue;
      NetworkAdapter& adapter = adapter_named(entry->ifa_name);
      // Every entry of an interface carries the interface's flags. IFF_RUNNING is the carrier.
      adapter.link_up = (entry->ifa_flags & IFF_UP) != 0 && (entry->ifa_flags & IFF_RUNNING) != 0;
      adapter.point_to_point = (entry->ifa_flags & IFF_POINTOPOINT) != 0;
      if (entry->ifa_addr == nullptr) continue;
      switch (entry->ifa_addr->sa_family) {
        case AF_INET: {
          Ipv4Entry v4{.address = ipv4_of(entry->ifa_addr), .netmask = optional_ipv4_of(entry->ifa_netmask),
                       .broadcast = std::nullopt};
          // getifaddrs' broadcast field holds the peer or the address itself where the kernel has
          // no broadcast address; the kernel's own list says which.
          if ((entry->ifa_flags & IFF_BROADCAST) != 0) v4.broadcast = held_broadcast(held, entry->ifa_name, v4);
          adapter.addresses.push_back(v4);
          break;
        }
        case AF_INET6: {
          sockaddr_in6 in6{};
          std::memcpy(&in6, entry->ifa_addr, sizeof in6);
          Ipv6Entry v6;
          std::memcpy(v6.address.data(), &in6.sin6_addr, v6.address.size());
          adapter.addresses.emplace_back(v6);
          break;
        }
        case AF_PACKET: adapter.mac = mac_text(entry->ifa_addr); break;
        default: break;
      }
    }
    ::freeifaddrs(list);
    return adapters;
  }

  std::optional<Ipv4> probe_outgoing_ipv4() const override {
    FileDescriptor socket_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (socket_fd.get() < 0) return std::nullopt;

    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = 0;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(socket_fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::nullopt;

    // Connecting a datagram socket sends nothing; it only makes the kernel pick the route.
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(route_probe_port);
    std::memcpy(&target.sin_addr.s_addr, route_probe_address.octets.data(), route_probe_address.octets.size());
    if (::connect(socket_fd.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
      return std::nullopt;
    }

    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(socket_fd.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return std::nullopt;
    if (local.ss_family != AF_INET) return std::nullopt;
    return ipv4_of(reinterpret_cast<const sockaddr*>(&local));
  }
};

}  // namespace

std::unique_ptr<NetworkAdapters> make_network_adapters() { return std::make_unique<LinuxNetworkAdapters>(); }

}  // namespace nudgelet::platform::linux_backend
