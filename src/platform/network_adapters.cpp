/*
 * Converts IPv4 addresses between octets and dotted text, with a strict hand-written parser, and
 * derives a subnet's broadcast address by setting its host bits.
 */
#include "platform/network_adapters.hpp"

namespace nudgelet::platform {

std::string to_dotted(Ipv4 address) {
  std::string out;
  for (std::size_t i = 0; i < address.octets.size(); ++i) {
    if (i != 0) out += '.';
    out += std::to_string(address.octets[i]);
  }
  return out;
}

std::optional<Ipv4> subnet_broadcast(Ipv4 address, int prefix_length) {
  if (prefix_length < 0 || prefix_length > 30) return std::nullopt;
  for (int bit = prefix_length; bit < 32; ++bit) {
    address.octets[static_cast<std::size_t>(bit / 8)] |= static_cast<std::uint8_t>(0x80u >> (bit % 8));
  }
  return address;
}

std::optional<Ipv4> parse_ipv4(std::string_view text) {
  Ipv4 address;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < address.octets.size(); ++i) {
    if (i != 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    const std::size_t start = pos;
    unsigned value = 0;
    // Three digits at most, so value stays under 1000; "1234" stops after "123" and then fails for
    // want of a dot.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    const std::size_t digits = pos - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    address.octets[i] = static_cast<std::uint8_t>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return address;
}

}  // namespace nudgelet::platform
