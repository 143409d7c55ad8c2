/*
 * Formats the tray's status texts and rebuilds the devices submenu. format_status_line chooses
 * between the recorded error and state_text. format_tooltip adds address_line beneath the given
 * status. fill_devices_submenu removes every entry, clears the item list and then adds one item
 * per paired device. The item list pairs each menu item id with its device id, so a click can be
 * traced back to a device.
 */
#include "shell/status.hpp"

#include <fmt/format.h>

#include "control/network.hpp"
#include "shell/popup/labels.hpp"

namespace nudgelet::shell {
namespace {

constexpr std::string_view em_dash = "\u2014";

// The first matching case wins. For example, a running server with remote connections on, input
// off and power on gives "Paired — remote control enabled".
std::string state_text(const state::AppConfig& config, bool server_running) {
  if (!server_running) return "Server not running";
  if (!config.allow_remote_connections) return fmt::format("Local only {} not discoverable", em_dash);
  if (config.allow_input_commands || config.allow_power_commands) {
    return fmt::format("Paired {} remote control enabled", em_dash);
  }
  return "Ready to pair";
}

std::string address_line(const platform::NetworkAdapters& network, const state::AppConfig& config) {
  const std::uint16_t port = state::parse_api_port(config);
  if (!config.allow_remote_connections) return fmt::format("localhost:{}", port);
  if (auto ip = control::detect_lan_ipv4(network)) return fmt::format("{}:{}", *ip, port);
  return fmt::format("port {}", port);
}

}  // namespace

std::string format_status_line(const support::Result<state::AppConfig>& config, bool server_running,
                               const std::optional<std::string>& last_error) {
  // An unreadable configuration takes precedence over a recorded error, because the error line
  // needs the device name.
  if (!config) return "Status unavailable (see logs)";
  if (last_error) return fmt::format("{} {} Error: {}", config->device_name, em_dash, *last_error);
  return fmt::format("{} {} {}", config->device_name, em_dash, state_text(*config, server_running));
}

std::string format_tooltip(const platform::NetworkAdapters& network, std::string_view status,
                           const state::AppConfig& config) {
  return fmt::format("Nudgelet Companion\n{}\n{}", status, address_line(network, config));
}

support::Status fill_devices_submenu(platform::Submenu& submenu, platform::ActiveLoop& loop,
                                     const std::vector<state::PairedDevice>& devices, DeviceMenuItems& items) {
  // The entries are fetched again after each removal rather than iterating one snapshot. A failed
  // removal returns before `items` is cleared.
  for (auto entries = submenu.entries(); !entries.empty(); entries = submenu.entries()) {
    if (auto s = submenu.remove(*entries.front()); !s) return s;
  }
  items.clear();

  if (devices.empty()) {
    auto placeholder = loop.create_item(no_phones_placeholder, false);
    if (!placeholder) return support::fail(placeholder.error());
    return submenu.append(std::move(*placeholder));
  }
  for (const state::PairedDevice& device : devices) {
    auto item = loop.create_item(fmt::format("Revoke \"{}\"", fit_label(device.name, device_label_limit)), true);
    if (!item) return support::fail(item.error());
    // The id is read before append takes ownership of the item.
    const std::string item_id = (*item)->id();
    if (auto s = submenu.append(std::move(*item)); !s) return s;
    // The pair is recorded only once the append has succeeded, so `items` matches the submenu
    // entry for entry.
    items.emplace_back(item_id, device.id);
  }
  return {};
}

}  // namespace nudgelet::shell
