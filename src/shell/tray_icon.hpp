#pragma once
// The notification-area icon's bitmap: a custom "tray-icon.ico" or "tray-icon.png" from the
// assets folder, else the built-in 32 x 32 icon.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "platform/desktop_shell.hpp"
#include "platform/image_decoder.hpp"
#include "shell/builtin_icon.hpp"
#include "support/error.hpp"

namespace nudgelet::shell {

// The first of "tray-icon.ico", "tray-icon.png" that exists decides (a broken file is an error,
// not a reason to try the next); without either, the built-in icon.
support::Result<platform::IconImage> load_tray_icon(platform::ImageDecoder& decoder,
                                                    const std::filesystem::path& assets_dir);

// The built-in icon's RGBA bytes: an accent square with a two-pixel frame and a background
// figure of two bars and two inner blocks.
std::vector<std::uint8_t> builtin_icon_rgba();

}  // namespace nudgelet::shell
