#include "shell/actions.hpp"

#include <fmt/format.h>

#include "platform/os_files.hpp"
#include "shell/desktop.hpp"
#include "shell/housekeeping.hpp"
#include "shell/tray_config.hpp"
#include "shell/tray_log.hpp"
#include "state/credential_store.hpp"
#include "support/log.hpp"

namespace nudgelet::shell {

namespace log = support::log;

std::string revoke_dialog_text(std::string_view device_name) {
  return fmt::format(
      "\"{}\" will immediately lose remote access to this computer and will need to scan the pairing QR code "
      "again to reconnect.\n\nRevoke it?",
      device_name);
}

support::Result<std::size_t> rotate_token_and_revoke_phones(platform::CredentialStore& store, ConfigWatch& watch,
                                                            const state::SharedDevices& devices) {
  std::size_t token_length = 0;
  auto saved = watch.save([&](state::AppConfig& config) -> support::Status {
    auto rotated = state::rotate_pairing_token(store, config);
    if (!rotated) return support::fail(rotated.error());
    token_length = rotated->size();
    return {};
  });
  if (!saved) return support::fail(saved.error());
  auto registry = devices.lock();
  state::clear_devices(*registry);
  return token_length;
}

support::Result<bool> switch_launch_on_startup(platform::DesktopIntegration& desktop, ConfigWatch& watch,
                                               const state::SharedConfig& config, platform::CheckMenuItem& item) {
  auto snapshot = snapshot_config_for_tray(config);
  if (!snapshot) return support::fail(snapshot.error());
  const bool enabled = !snapshot->launch_on_startup;
  if (auto s = sync_startup_registration(desktop, enabled); !s) {
    item.set_checked(snapshot->launch_on_startup);
    return support::fail(s.error());
  }
  auto saved = watch.save([enabled](state::AppConfig& c) -> support::Status {
    c.launch_on_startup = enabled;
    return {};
  });
  if (!saved) return support::fail(saved.error());
  return enabled;
}

support::Status open_data_folder(platform::DesktopIntegration& desktop, platform::ProcessRunner& runner,
                                 const std::filesystem::path& data_dir) {
  // Made again when it was removed while the program runs: the explorer then opens it all the same.
  if (auto made = platform::create_private_dirs(data_dir); !made) return made;
  return open_in_explorer(desktop, runner, data_dir);
}

support::Result<bool> reset_to_defaults(const platform::Platform& platform, ConfigWatch& watch,
                                        const state::SharedConfig& config, const state::SharedDevices& devices) {
  {
    auto registry = devices.lock();
    state::clear_devices(*registry);
  }
  ServerSettingsKey before;
  ServerSettingsKey after;
  auto saved = watch.save([&](state::AppConfig& c) -> support::Status {
    before = ServerSettingsKey::of(c);
    if (auto s = state::reset_config(platform.credential_store, c); !s) return s;
    after = ServerSettingsKey::of(c);
    return {};
  });
  if (!saved) return support::fail(saved.error());
  auto snapshot = snapshot_config_for_tray(config);
  if (!snapshot) return support::fail(snapshot.error());
  if (auto s = sync_startup_registration(platform.desktop, snapshot->launch_on_startup); !s) {
    log::warn(tray_log_target, "failed to sync the Windows startup preference after reset", {{"error", s.error()}});
  }
  return before != after;
}

std::optional<state::PairedDevice> find_paired_device(const state::SharedDevices& devices, std::string_view id) {
  std::vector<state::PairedDevice> copy;
  {
    auto registry = devices.lock();
    copy = registry->devices;
  }
  return find_device_by_id(std::move(copy), id);
}

void revoke_paired_device(const state::SharedDevices& devices, std::string_view id) {
  std::optional<state::PairedDevice> removed;
  {
    auto registry = devices.lock();
    removed = state::revoke_device(*registry, id);
  }
  if (removed) log::info(tray_log_target, "Nudgelet paired phone revoked from the tray", {{"device", removed->name}});
}

std::optional<state::PairedDevice> find_device_by_id(std::vector<state::PairedDevice> devices, std::string_view id) {
  for (auto& device : devices)
    if (device.id == id) return std::move(device);
  return std::nullopt;
}

}  // namespace nudgelet::shell
