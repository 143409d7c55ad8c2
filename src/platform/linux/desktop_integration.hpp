#pragma once
// The Linux desktop integration: XDG autostart entry, flock single-instance lock, xdg-open.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/desktop_integration.hpp"

namespace nudgelet::platform::linux_backend {

// Shows the yes/no dialog and returns the user's answer.
using YesNoDialog = std::function<Answer(std::string_view caption, std::string_view text)>;

// Shows a warning with one OK button until it is closed.
using NoticeDialog = YesNoDialog;

// Without a dialog (no desktop toolkit) every dialog counts as not shown.
std::unique_ptr<DesktopIntegration> make_desktop_integration(YesNoDialog dialog = {}, NoticeDialog notice = {});

// The autostart entry's file: $XDG_CONFIG_HOME/autostart, else ~/.config/autostart.
support::Result<std::filesystem::path> autostart_entry_path();
// The desktop entry that starts `executable`, its path quoted on the Exec line.
std::string autostart_entry_text(const std::filesystem::path& executable);

}  // namespace nudgelet::platform::linux_backend
