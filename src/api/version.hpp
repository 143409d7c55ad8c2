#pragma once
// Program constants reported by the health reply, the discovery reply and the pairing payload.

#include <cstdint>
#include <string_view>

namespace nudgelet::api {

inline constexpr std::string_view software_version = "0.2.4";
inline constexpr std::uint32_t protocol_version = 4;

}  // namespace nudgelet::api
