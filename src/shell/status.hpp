#pragma once
// What the tray shows of the companion's state: the status line (the disabled first menu item and
// the tooltip's second line), the three-line tooltip and the "Connected Devices" submenu.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/desktop_shell.hpp"
#include "platform/network_adapters.hpp"
#include "state/app_config.hpp"
#include "state/devices.hpp"
#include "support/error.hpp"

namespace nudgelet::shell {

inline constexpr std::string_view no_phones_placeholder = "No phones paired yet";
inline constexpr std::size_t device_label_limit = 32;

// (menu item id, device id), one per "Revoke" item of the submenu, in submenu order.
using DeviceMenuItems = std::vector<std::pair<std::string, std::string>>;

// "{device_name} — Error: {e}" while an error is recorded, else "{device_name} — {state}" with the
// first state that applies; "Status unavailable (see logs)" when the configuration could not be
// read.
std::string format_status_line(const support::Result<state::AppConfig>& config, bool server_running,
                               const std::optional<std::string>& last_error);

// "Nudgelet Companion\n{status}\n{address}": the address is "localhost:{port}" with remote
// connections off, else the LAN address and the port, or "port {port}" without a LAN address.
std::string format_tooltip(const platform::NetworkAdapters& network, std::string_view status,
                           const state::AppConfig& config);

// Empties the submenu, then appends one "Revoke \"LABEL\"" item per device (or the disabled
// placeholder), pushing each item's pair onto `items`, which starts empty. New items come from the
// running loop. A failure is returned at once: the submenu and `items` keep what was added so far.
support::Status fill_devices_submenu(platform::Submenu& submenu, platform::ActiveLoop& loop,
                                     const std::vector<state::PairedDevice>& devices, DeviceMenuItems& items);

}  // namespace nudgelet::shell
