#include "shell/actions.hpp"

#include <fmt/format.h>

#include "shell/desktop.hpp"
#include "shell/housekeeping.hpp"
#include "shell/popup/popup.hpp"
#include "shell/status.hpp"
#include "shell/tray.hpp"
#include "state/config.hpp"
#include "state/credential_store.hpp"
#include "state/paths.hpp"
#include "support/log.hpp"

namespace nudgelet::shell {
namespace {

namespace log = support::log;
using support::Status;

// The first failure of the two refreshes.
Status refresh_status_and_devices(TrayApp& app, platform::ActiveLoop& loop) {
  if (auto s = refresh_tray_status(app); !s) return s;
  return refresh_devices_menu(app, loop);
}

Status restart_connection(TrayApp& app) {
  close_pairing_popup(app);
  log::info(tray_log_target, "Nudgelet restarting the local server from the tray");
  restart_server(app.server, app.config, app.devices, app.launcher);
  app.last_error.reset();
  if (auto s = refresh_tray_status(app); !s) return s;
  log::info(tray_log_target, "Nudgelet server restarted");
  return {};
}

Status rotate_token(TrayApp& app, platform::ActiveLoop& loop) {
  std::string token;
  {
    auto guard = app.config.lock();
    if (guard.poisoned()) return support::fail(config_lock_error(std::move(guard)));
    auto rotated = state::rotate_pairing_token(app.platform.credential_store, *guard);
    if (!rotated) return support::fail(rotated.error());
    token = std::move(*rotated);
    if (auto s = state::save_config(*guard); !s) return s;
  }
  {
    auto registry = app.devices.lock();
    state::clear_devices(*registry);
  }
  close_pairing_popup(app);
  if (auto s = refresh_status_and_devices(app, loop); !s) return s;
  log::info(tray_log_target, "Nudgelet pairing token rotated; all paired phones revoked");
  log::info(tray_log_target, "new pairing token saved", {{"token_length", token.size()}});
  return {};
}

Status toggle_launch_on_startup(TrayApp& app) {
  auto snapshot = snapshot_config_for_tray(app.config);
  if (!snapshot) return support::fail(snapshot.error());
  const bool enabled = !snapshot->launch_on_startup;
  if (auto s = sync_startup_registration(app.platform.desktop, enabled); !s) {
    app.menu->launch_on_startup_item->set_checked(snapshot->launch_on_startup);
    return s;
  }
  {
    auto guard = app.config.lock();
    if (guard.poisoned()) return support::fail(config_lock_error(std::move(guard)));
    guard->launch_on_startup = enabled;
    if (auto s = state::save_config(*guard); !s) return s;
  }
  if (auto s = refresh_tray_status(app); !s) return s;
  log::info(tray_log_target, "Nudgelet launch on startup updated", {{"enabled", enabled}});
  return {};
}

Status open_data_folder(const TrayApp& app) {
  auto dir = state::data_dir();
  if (!dir) return support::fail(dir.error());
  return open_in_explorer(app.platform.desktop, app.platform.processes, *dir);
}

Status reset_companion(TrayApp& app, platform::ActiveLoop& loop) {
  if (!confirm_dialog(app.platform.desktop, reset_dialog_title, reset_dialog_text)) return {};
  close_pairing_popup(app);
  {
    auto registry = app.devices.lock();
    state::clear_devices(*registry);
  }
  ServerSettingsKey before;
  ServerSettingsKey after;
  {
    auto guard = app.config.lock();
    if (guard.poisoned()) return support::fail(config_lock_error(std::move(guard)));
    before = ServerSettingsKey::of(*guard);
    if (auto s = state::reset_config(app.platform.credential_store, *guard); !s) return s;
    if (auto s = state::save_config(*guard); !s) return s;
    after = ServerSettingsKey::of(*guard);
  }
  auto snapshot = snapshot_config_for_tray(app.config);
  if (!snapshot) return support::fail(snapshot.error());
  if (auto s = sync_startup_registration(app.platform.desktop, snapshot->launch_on_startup); !s) {
    log::warn(tray_log_target, "failed to sync the Windows startup preference after reset", {{"error", s.error()}});
  }
  if (auto s = refresh_status_and_devices(app, loop); !s) return s;
  if (before != after) restart_server(app.server, app.config, app.devices, app.launcher);
  log::info(tray_log_target, "Nudgelet Companion was reset to defaults from the tray");
  return {};
}

void quit(platform::ActiveLoop& loop) {
  log::info(tray_log_target, "Nudgelet quit requested from tray");
  loop.exit();
}

Status revoke(TrayApp& app, platform::ActiveLoop& loop, const std::string& device_id) {
  std::vector<state::PairedDevice> copy;
  {
    auto registry = app.devices.lock();
    copy = registry->devices;
  }
  auto device = find_device_by_id(std::move(copy), device_id);
  if (!device) return refresh_devices_menu(app, loop);
  if (!confirm_dialog(app.platform.desktop, revoke_dialog_title, revoke_dialog_text(device->name))) return {};
  std::optional<state::PairedDevice> removed;
  {
    auto registry = app.devices.lock();
    removed = state::revoke_device(*registry, device_id);
  }
  if (removed) log::info(tray_log_target, "Nudgelet paired phone revoked from the tray", {{"device", removed->name}});
  return refresh_devices_menu(app, loop);
}

}  // namespace

std::string revoke_dialog_text(std::string_view device_name) {
  return fmt::format(
      "\"{}\" will immediately lose remote access to this computer and will need to scan the pairing QR code "
      "again to reconnect.\n\nRevoke it?",
      device_name);
}

Status handle_menu_event(TrayApp& app, platform::ActiveLoop& loop, const platform::MenuClick& click) {
  if (!app.menu) return {};
  const TrayMenu& menu = *app.menu;
  const std::string& id = click.id;
  if (id == menu.qr_code_id) return open_pairing_popup(app, loop);
  if (id == menu.restart_id) return restart_connection(app);
  if (id == menu.rotate_token_id) return rotate_token(app, loop);
  if (id == menu.launch_on_startup_id) return toggle_launch_on_startup(app);
  if (id == menu.open_data_folder_id) return open_data_folder(app);
  if (id == menu.reset_id) return reset_companion(app, loop);
  if (id == menu.quit_id) {
    quit(loop);
    return {};
  }
  for (const auto& [item_id, device_id] : app.device_items) {
    if (item_id == id) {
      const std::string selected = device_id;  // the refresh below replaces device_items
      return revoke(app, loop, selected);
    }
  }
  return {};
}

std::optional<state::PairedDevice> find_device_by_id(std::vector<state::PairedDevice> devices, std::string_view id) {
  for (auto& device : devices)
    if (device.id == id) return std::move(device);
  return std::nullopt;
}

}  // namespace nudgelet::shell
