// The adapters from GetAdaptersAddresses: the connection's friendly name, its unicast
// addresses (IPv4 with the netmask of their on-link prefix and the subnet broadcast address that
// Windows lists among the adapter's prefixes), the hardware address, whether it is connected
// and whether it is a tunnel or PPP link. The route probe asks Winsock which local address a
// datagram to the internet would leave from.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/win32/adapter_record.hpp"
#include "platform/win32/backends.hpp"
#include "platform/win32/os_win_error.hpp"

namespace nudgelet::platform::win32 {

namespace {

using support::fail;

Ipv4 ipv4_of(const SOCKADDR* address) {
  sockaddr_in in{};
  std::memcpy(&in, address, sizeof in);
  Ipv4 out;
  std::memcpy(out.octets.data(), &in.sin_addr, out.octets.size());  // network order
  return out;
}

std::optional<Ipv4> netmask_of(UINT8 prefix_length) {
  ULONG mask = 0;  // network order
  if (ConvertLengthToIpv4Mask(prefix_length, &mask) != NO_ERROR) return std::nullopt;
  Ipv4 out;
  std::memcpy(out.octets.data(), &mask, out.octets.size());
  return out;
}

// Windows lists, for each IPv4 address, its subnet, the host itself and, where the subnet has
// one, the subnet's broadcast address, the last two as /32 prefixes. Which /32 is the broadcast
// follows from the prefix length; a /31 or /32 has none (its every-host-bit address is the peer
// or this PC itself, both listed as hosts).
std::optional<Ipv4> listed_broadcast(const IP_ADAPTER_ADDRESSES& adapter, Ipv4 address, UINT8 prefix_length) {
  const std::optional<Ipv4> expected = subnet_broadcast(address, prefix_length);
  if (!expected) return std::nullopt;
  for (const IP_ADAPTER_PREFIX* prefix = adapter.FirstPrefix; prefix != nullptr; prefix = prefix->Next) {
    const SOCKADDR* raw = prefix->Address.lpSockaddr;
    if (raw == nullptr || raw->sa_family != AF_INET || prefix->PrefixLength != 32) continue;
    if (ipv4_of(raw) == *expected) return expected;
  }
  return std::nullopt;
}

std::optional<std::string> mac_text(const IP_ADAPTER_ADDRESSES& adapter) {
  const ULONG length = std::min<ULONG>(adapter.PhysicalAddressLength, MAX_ADAPTER_ADDRESS_LENGTH);
  if (length == 0) return std::nullopt;
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (ULONG i = 0; i < length; ++i) {
    if (i != 0) out += ':';
    out += digits[adapter.PhysicalAddress[i] >> 4];
    out += digits[adapter.PhysicalAddress[i] & 0x0f];
  }
  return out;
}

}  // namespace

NetworkAdapter adapter_from(const IP_ADAPTER_ADDRESSES& native) {
  NetworkAdapter adapter;
  adapter.name = native.FriendlyName != nullptr ? narrow(native.FriendlyName) : std::string();
  adapter.mac = mac_text(native);
  // OperStatus up is what "connected" means for the connection: enabled, with a cable or an
  // associated network.
  adapter.link_up = native.OperStatus == IfOperStatusUp;
  adapter.point_to_point = native.IfType == IF_TYPE_TUNNEL || native.IfType == IF_TYPE_PPP;
  for (const IP_ADAPTER_UNICAST_ADDRESS* unicast = native.FirstUnicastAddress; unicast != nullptr;
       unicast = unicast->Next) {
    const SOCKADDR* raw = unicast->Address.lpSockaddr;
    if (raw == nullptr) continue;
    if (raw->sa_family == AF_INET) {
      Ipv4Entry entry;
      entry.address = ipv4_of(raw);
      entry.netmask = netmask_of(unicast->OnLinkPrefixLength);
      entry.broadcast = listed_broadcast(native, entry.address, unicast->OnLinkPrefixLength);
      adapter.addresses.emplace_back(entry);
    } else if (raw->sa_family == AF_INET6) {
      sockaddr_in6 in6{};
      std::memcpy(&in6, raw, sizeof in6);
      Ipv6Entry entry;
      std::memcpy(entry.address.data(), &in6.sin6_addr, entry.address.size());
      adapter.addresses.emplace_back(entry);
    }
  }
  return adapter;
}

namespace {

class Winsock {
 public:
  Winsock() {
    WSADATA data{};
    started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~Winsock() {
    if (started_) WSACleanup();
  }
  Winsock(const Winsock&) = delete;
  Winsock& operator=(const Winsock&) = delete;
  bool started() const { return started_; }

 private:
  bool started_ = false;
};

class Socket {
 public:
  explicit Socket(SOCKET s) : socket_(s) {}
  ~Socket() {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  SOCKET get() const { return socket_; }

 private:
  SOCKET socket_;
};

class WindowsNetworkAdapters final : public NetworkAdapters {
 public:
  support::Result<std::vector<NetworkAdapter>> list_adapters() const override {
    constexpr ULONG flags = GAA_FLAG_INCLUDE_PREFIX | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                            GAA_FLAG_SKIP_DNS_SERVER;
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG status = ERROR_BUFFER_OVERFLOW;
    // The list can grow between the size query and the call; a few rounds settle it.
    for (int attempt = 0; attempt < 4 && status == ERROR_BUFFER_OVERFLOW; ++attempt) {
      buffer.assign(size, 0);
      status = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                    reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    std::vector<NetworkAdapter> adapters;
    if (status == ERROR_NO_DATA) return adapters;
    if (status != NO_ERROR) return fail(windows_error(status));
    for (auto* native = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); native != nullptr;
         native = native->Next) {
      adapters.push_back(adapter_from(*native));
    }
    return adapters;
  }

  std::optional<Ipv4> probe_outgoing_ipv4() const override {
    Winsock winsock;
    if (!winsock.started()) return std::nullopt;
    Socket udp(WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
    if (udp.get() == INVALID_SOCKET) return std::nullopt;

    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = 0;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(udp.get(), reinterpret_cast<const SOCKADDR*>(&any), sizeof any) != 0) return std::nullopt;

    // Connecting a datagram socket sends nothing; it only makes the system pick the route.
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(route_probe_port);
    std::memcpy(&target.sin_addr, route_probe_address.octets.data(), route_probe_address.octets.size());
    if (connect(udp.get(), reinterpret_cast<const SOCKADDR*>(&target), sizeof target) != 0) return std::nullopt;

    sockaddr_storage local{};
    int length = sizeof local;
    if (getsockname(udp.get(), reinterpret_cast<SOCKADDR*>(&local), &length) != 0) return std::nullopt;
    if (local.ss_family != AF_INET) return std::nullopt;
    return ipv4_of(reinterpret_cast<const SOCKADDR*>(&local));
  }
};

}  // namespace

std::unique_ptr<NetworkAdapters> make_network_adapters() { return std::make_unique<WindowsNetworkAdapters>(); }

}  // namespace nudgelet::platform::win32
