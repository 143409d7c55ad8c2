#pragma once
// What the tray's log events share: their target (paths are written with support::utf8).

#include <string_view>

namespace nudgelet::shell {

inline constexpr std::string_view tray_log_target = "nudgelet_companion::tray";

}  // namespace nudgelet::shell
