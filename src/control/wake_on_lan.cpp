#include "control/wake_on_lan.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "platform/os_handles.hpp"

namespace nudgelet::control {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The destination "<broadcast>:<port>": an IP address (an IPv6 one may stand in brackets), else a
// host name for the resolver; the first IPv4 address found, since the packet leaves an IPv4
// socket (a name whose IPv6 address came first would otherwise fail to send).
support::Result<udp::endpoint> resolve_destination(asio::io_context& io, std::string_view host, std::uint16_t port) {
  const auto not_found = [] { return support::fail(boost::system::error_code(asio::error::host_not_found).message()); };
  boost::system::error_code ec;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    // Brackets hold an IPv6 address and nothing else; "[127.0.0.1]" is neither an address nor
    // a host name.
    const asio::ip::address_v6 address = asio::ip::make_address_v6(host.substr(1, host.size() - 2), ec);
    if (ec) return not_found();
    return udp::endpoint(address, port);
  }
  const asio::ip::address address = asio::ip::make_address(host, ec);
  if (!ec) return udp::endpoint(address, port);

  // An empty name would make the resolver answer with the local host; it names no host at all.
  if (host.empty()) return not_found();
  udp::resolver resolver(io);
  auto results = resolver.resolve(udp::v4(), std::string(host), std::to_string(port), ec);
  if (ec) return support::fail(ec.message());
  if (results.empty()) return not_found();
  return results.begin()->endpoint();
}

}  // namespace

std::string keep_hex_digits(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) digits.push_back(c);
  }
  return digits;
}

std::array<std::uint8_t, 102> magic_packet(const std::array<std::uint8_t, 6>& mac) {
  std::array<std::uint8_t, 102> packet{};
  for (std::size_t i = 0; i < 6; ++i) packet[i] = 0xFF;
  for (std::size_t copy = 0; copy < 16; ++copy) {
    for (std::size_t i = 0; i < 6; ++i) packet[6 + copy * 6 + i] = mac[i];
  }
  return packet;
}

support::Status send_wake_on_lan(std::string_view mac, std::string_view broadcast, std::uint16_t port) {
  const std::string digits = keep_hex_digits(mac);
  if (digits.size() != 12) return support::fail("MAC address must contain exactly 12 hex digits");
  std::array<std::uint8_t, 6> octets{};
  for (std::size_t i = 0; i < 6; ++i) {
    octets[i] = static_cast<std::uint8_t>(hex_value(digits[2 * i]) * 16 + hex_value(digits[2 * i + 1]));
  }
  const auto packet = magic_packet(octets);

  asio::io_context io;
  udp::socket socket(io);
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  if (ec) return support::fail(ec.message());
  if (auto kept = platform::keep_from_child_programs(socket.native_handle()); !kept) {
    return support::fail(kept.error().display());
  }
  socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) return support::fail(ec.message());
  socket.set_option(asio::socket_base::broadcast(true), ec);
  if (ec) return support::fail(ec.message());

  auto destination = resolve_destination(io, broadcast, port);
  if (!destination) return support::fail(destination.error());
  socket.send_to(asio::buffer(packet), *destination, 0, ec);
  if (ec) return support::fail(ec.message());
  return {};  // the socket closes with its owner
}

}  // namespace nudgelet::control
