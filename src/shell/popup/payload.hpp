#pragma once
// The pairing payload: the compact JSON text shown as the pairing QR code. It tells a phone how
// to reach this PC and pin its certificate, and carries a freshly issued pairing code. It is
// never written to disk or logged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nudgelet::shell {

inline constexpr std::string_view pairing_payload_kind = "nudgelet-pairing";
inline constexpr std::uint64_t pairing_payload_version = 3;

// One compact JSON object with its keys in byte order: api_port, fp, ip (when known), kind,
// mac (when known), name, protocol_version, tls_port, token, v. An unknown address or MAC is
// left out, never replaced by a loopback address.
std::string build_pairing_payload(std::string token, std::string name, std::uint16_t api_port, std::uint16_t tls_port,
                                  std::string fingerprint, std::optional<std::string> ip,
                                  std::optional<std::string> mac);

}  // namespace nudgelet::shell
