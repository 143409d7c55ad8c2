#pragma once
// The tray menu's actions: the pairing QR popup, restarting the server, rotating the pairing
// token, launch at sign-in, the data folder, resetting to defaults, quitting and revoking a
// paired phone. Each runs on the UI thread; a failure comes back as an error for the caller to
// log. The configuration lock and the registry lock are never held together, nor during a dialog.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop_shell.hpp"
#include "state/devices.hpp"
#include "support/error.hpp"

namespace nudgelet::shell {

struct TrayApp;

inline constexpr std::string_view reset_dialog_title = "Reset Nudgelet Companion?";
inline constexpr std::string_view reset_dialog_text =
    "This clears the pairing token and all local Nudgelet settings on this computer, including which capabilities "
    "were approved for paired phones. Every phone will need to re-scan a fresh pairing code afterwards.\n\n"
    "This does not affect your Nudgelet mobile account or any cloud data.\n\nReset now?";
inline constexpr std::string_view revoke_dialog_title = "Revoke this phone?";
// The revoke dialog's text for a phone with this stored name.
std::string revoke_dialog_text(std::string_view device_name);

// Runs the action of the clicked item; a click before the menu exists, or matching no item, does
// nothing. Declined dialogs end the action successfully.
support::Status handle_menu_event(TrayApp& app, platform::ActiveLoop& loop, const platform::MenuClick& click);

// The first device with exactly this id.
std::optional<state::PairedDevice> find_device_by_id(std::vector<state::PairedDevice> devices, std::string_view id);

}  // namespace nudgelet::shell
