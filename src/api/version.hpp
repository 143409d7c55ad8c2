#pragma once
// Program constants reported by the health reply, the discovery reply and the pairing payload.

#include <cstdint>
#include <string_view>

namespace nudgelet::api {

// The project's version (CMakeLists.txt), which the executable's version information carries too.
inline constexpr std::string_view software_version = NUDGELET_VERSION;
inline constexpr std::uint32_t protocol_version = 4;

}  // namespace nudgelet::api
