#pragma once
// SHA-256 (FIPS 180-4), lower-case hex, and comparing secrets without leaking where they differ.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace nudgelet::support {

using Sha256 = std::array<std::uint8_t, 32>;

Sha256 sha256(std::span<const std::uint8_t> data);
Sha256 sha256(std::string_view data);
// Two lower-case hex digits per byte, no separators.
std::string hex_lower(std::span<const std::uint8_t> bytes);
// hex_lower(sha256(data)): 64 lower-case hex digits.
std::string sha256_hex(std::string_view data);

// Equal lengths, `b` not empty and every byte equal, compared over the whole length without an
// early exit: the time taken depends only on the length.
bool constant_time_eq(std::string_view a, std::string_view b);

}  // namespace nudgelet::support
