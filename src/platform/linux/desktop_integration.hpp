#pragma once
// The Linux desktop integration: XDG autostart entry, flock single-instance lock, xdg-open.

#include <filesystem>
#include <memory>
#include <string>

#include "platform/desktop_integration.hpp"

namespace nudgelet::platform::linux_backend {

std::unique_ptr<DesktopIntegration> make_desktop_integration();

// The autostart entry's file: $XDG_CONFIG_HOME/autostart, else ~/.config/autostart.
support::Result<std::filesystem::path> autostart_entry_path();
// The desktop entry that starts `executable`, its path quoted on the Exec line.
std::string autostart_entry_text(const std::filesystem::path& executable);

}  // namespace nudgelet::platform::linux_backend
