/*
 * Computes SHA-256 with OpenSSL's one-shot SHA256 and renders bytes as lower-case hex. Compares
 * secrets with a loop that accumulates equality over every byte, without branching on any byte.
 */
#include "support/digest.hpp"

#include <openssl/sha.h>

namespace nudgelet::support {

Sha256 sha256(std::span<const std::uint8_t> data) {
  Sha256 out{};
  SHA256(data.data(), data.size(), out.data());
  return out;
}

Sha256 sha256(std::string_view data) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High nibble first: 0x3f gives "3f".
    out += digits[b >> 4];
    out += digits[b & 0x0f];
  }
  return out;
}

std::string sha256_hex(std::string_view data) { return hex_lower(sha256(data)); }

namespace {

// Keeps the compiler from reasoning about `value`, so per-byte results cannot become an early exit.
template <class T>
void opaque(T& value) {
  __asm__ __volatile__("" : "+r"(value));
}

}  // namespace

bool constant_time_eq(std::string_view a, std::string_view b) {
  // This return depends only on the lengths, so timing reveals lengths, not contents. An empty b
  // never matches, not even an empty a.
  if (b.empty() || a.size() != b.size()) return false;
  std::uint32_t all_equal = 1;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::uint32_t diff =
        static_cast<std::uint32_t>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
    // Example: a diff of 0 wraps to 0xffffffff, whose bit 8 is 1. A diff of 0x05 gives 4, whose
    // bit 8 is 0. Since diff is at most 0xff, diff - 1 never reaches bit 8.
    std::uint32_t equal = ((diff - 1u) >> 8) & 1u;  // 1 exactly when diff is 0, without a branch
    opaque(equal);
    all_equal &= equal;
  }
  opaque(all_equal);
  return all_equal == 1;
}

}  // namespace nudgelet::support
