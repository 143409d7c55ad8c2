#include "shell/status.hpp"

#include <fmt/format.h>

#include "control/network.hpp"
#include "shell/popup/labels.hpp"
#include "shell/tray.hpp"
#include "state/app_config.hpp"
#include "state/devices.hpp"

namespace nudgelet::shell {
namespace {

constexpr std::string_view em_dash = "\u2014";

std::string state_text(const TrayApp& app, const state::AppConfig& config) {
  if (!app.server.running) return "Server not running";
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

std::string status_line(const TrayApp& app) {
  auto config = snapshot_config_for_tray(app.config);
  if (!config) return "Status unavailable (see logs)";
  if (app.last_error) return fmt::format("{} {} Error: {}", config->device_name, em_dash, *app.last_error);
  return fmt::format("{} {} {}", config->device_name, em_dash, state_text(app, *config));
}

support::Status refresh_tray_status(TrayApp& app) {
  auto config = snapshot_config_for_tray(app.config);
  if (!config) return support::fail(config.error());
  if (app.menu) {
    if (auto s = app.menu->status_item->set_text(status_line(app)); !s) return s;
    app.menu->launch_on_startup_item->set_checked(config->launch_on_startup);
  }
  if (app.notify_icon) {
    const std::string status = status_line(app);
    const std::string tooltip = fmt::format("Nudgelet Companion\n{}\n{}", status, address_line(app.platform.network, *config));
    if (auto s = app.notify_icon->set_tooltip(tooltip); !s) return s;
  }
  return {};
}

support::Status refresh_devices_menu(TrayApp& app, platform::ActiveLoop& loop) {
  std::vector<state::PairedDevice> devices;
  {
    // A poisoned registry is read all the same.
    auto registry = app.devices.lock();
    devices = registry->devices;
  }
  if (app.last_devices && state::device_lists_equal(*app.last_devices, devices)) return {};
  if (!app.menu) return {};

  platform::Submenu& submenu = *app.menu->devices_submenu;
  for (auto entries = submenu.entries(); !entries.empty(); entries = submenu.entries()) {
    if (auto s = submenu.remove(*entries.front()); !s) return s;
  }
  app.device_items.clear();

  if (devices.empty()) {
    auto placeholder = loop.create_item(no_phones_placeholder, false);
    if (!placeholder) return support::fail(placeholder.error());
    if (auto s = submenu.append(std::move(*placeholder)); !s) return s;
  } else {
    for (const state::PairedDevice& device : devices) {
      auto item = loop.create_item(fmt::format("Revoke \"{}\"", fit_label(device.name, device_label_limit)), true);
      if (!item) return support::fail(item.error());
      const std::string item_id = (*item)->id();
      if (auto s = submenu.append(std::move(*item)); !s) return s;
      app.device_items.emplace_back(item_id, device.id);
    }
  }
  app.last_devices = std::move(devices);
  return {};
}

}  // namespace nudgelet::shell
