#pragma once
// What the tray shows of the companion's state: the status line (the disabled first menu item and
// the tooltip's second line), the three-line tooltip and the "Connected Devices" submenu.

#include <string>
#include <string_view>

#include "platform/desktop_shell.hpp"
#include "support/error.hpp"

namespace nudgelet::shell {

struct TrayApp;

inline constexpr std::string_view no_phones_placeholder = "No phones paired yet";
inline constexpr std::size_t device_label_limit = 32;

// "{device_name} — {state}" or "{device_name} — Error: {e}"; "Status unavailable (see logs)"
// when the configuration cannot be read.
std::string status_line(const TrayApp& app);

// Sets the status item's text and the launch check mark from the configuration, and the icon's
// tooltip "Nudgelet Companion\n{status}\n{address}".
support::Status refresh_tray_status(TrayApp& app);

// Rebuilds the submenu with one "Revoke \"LABEL\"" item per paired phone (or the placeholder)
// when the registry's list differs from the one shown. New items come from the running loop.
support::Status refresh_devices_menu(TrayApp& app, platform::ActiveLoop& loop);

}  // namespace nudgelet::shell
