#include "shell/housekeeping.hpp"

#include <utility>

#include "shell/desktop.hpp"
#include "state/config.hpp"

namespace nudgelet::shell {

ServerSettingsKey ServerSettingsKey::of(const state::AppConfig& config) {
  return ServerSettingsKey{state::effective_bind_address(config), state::tls_listen_address(config),
                           config.discovery_port, config.allow_insecure_http,
                           state::discovery_enabled(config)};
}

support::Result<std::optional<ConfigReload>> reload_changed_config(const platform::Platform& platform,
                                                                   const std::filesystem::path& data_dir,
                                                                   const state::SharedConfig& config,
                                                                   ConfigFileTime& seen) {
  auto time = config_file_mtime(data_dir);
  if (!time) return support::fail(time.error());
  if (*time == seen) return std::optional<ConfigReload>{};
  const ConfigFileTime before = std::exchange(seen, *time);

  auto old_config = snapshot_config_for_tray(config);
  if (!old_config) return support::fail(old_config.error());
  auto new_config = state::load_config(platform.credential_store, platform.files, data_dir);
  if (!new_config) {
    // A file that could not be read for want of descriptors or memory is tried again next time.
    if (support::is_transient(new_config.error().kind())) seen = before;
    return support::fail(new_config.error());
  }
  // Every load writes the file back; remember that write's time, or the next tick would reload
  // the file once more, and so on every second.
  if (auto rewritten = config_file_mtime(data_dir)) seen = *rewritten;
  if (*new_config == *old_config) return std::optional<ConfigReload>{};

  ConfigReload reload{ServerSettingsKey::of(*old_config), ServerSettingsKey::of(*new_config)};
  {
    auto guard = config.lock();
    if (guard.poisoned()) return support::fail(config_lock_error(std::move(guard)));
    *guard = *new_config;
  }
  if (old_config->launch_on_startup != new_config->launch_on_startup) {
    if (auto s = sync_startup_registration(platform.desktop, new_config->launch_on_startup); !s) return support::fail(s.error());
  }
  return std::optional<ConfigReload>{std::move(reload)};
}

}  // namespace nudgelet::shell
