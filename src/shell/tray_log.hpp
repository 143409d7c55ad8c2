#pragma once
// What the tray's log events share: their target, and paths written as UTF-8 text.

#include <filesystem>
#include <string>
#include <string_view>

namespace nudgelet::shell {

inline constexpr std::string_view tray_log_target = "nudgelet_companion::tray";

// A path as UTF-8 text for log fields and error texts, on every platform.
inline std::string path_display(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace nudgelet::shell
