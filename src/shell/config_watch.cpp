#include "shell/config_watch.hpp"

#include <system_error>
#include <utility>

#include "platform/os_files.hpp"
#include "shell/desktop.hpp"
#include "state/config.hpp"

namespace nudgelet::shell {

namespace {

// One change after another: from the first one's start to the second one's end.
ConfigReload joined(std::optional<ConfigReload> first, ConfigReload second) {
  if (first) second.before = std::move(first->before);
  return second;
}

}  // namespace

ConfigWatch::ConfigWatch(const platform::Platform& platform, std::filesystem::path data_dir,
                         state::SharedConfig config, ConfigFileTime config_mtime,
                         std::shared_ptr<const support::Clock> clock)
    : platform_(platform),
      data_dir_(std::move(data_dir)),
      config_(std::move(config)),
      clock_(clock ? std::move(clock) : support::steady_clock()),
      config_mtime_(std::move(config_mtime)) {}

ConfigFileTime ConfigWatch::config_mtime() const {
  std::lock_guard lock(mutex_);
  return config_mtime_;
}

support::Result<std::optional<ConfigReload>> ConfigWatch::reload_changed() {
  std::lock_guard lock(mutex_);
  auto own = reload_locked();
  if (!own) return own;  // what saves took in stays for the next call
  if (!taken_in_) return own;
  if (!*own) return std::exchange(taken_in_, std::nullopt);
  return std::optional<ConfigReload>{joined(std::exchange(taken_in_, std::nullopt), std::move(**own))};
}

support::Status ConfigWatch::save(const ConfigChange& change) {
  std::lock_guard lock(mutex_);
  auto reload = reload_locked();
  if (!reload) return support::fail(reload.error());
  if (*reload) taken_in_ = joined(std::move(taken_in_), std::move(**reload));
  {
    auto guard = config_.lock();
    if (guard.poisoned()) return support::fail(config_lock_error(std::move(guard)));
    if (auto s = change(*guard); !s) return s;
    if (auto s = state::save_config(*guard, data_dir_); !s) return s;
  }
  // The file now holds what memory holds: this write is not a change for the watch to reload.
  damaged_.reset();
  if (auto written = config_file_mtime(data_dir_)) config_mtime_ = *written;
  return {};
}

support::Result<std::uintmax_t> ConfigWatch::file_size() const {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(state::config_path(data_dir_), ec);
  if (ec) return support::fail(platform::error_from_code(ec));
  return size;
}

// The load whose reset a damaged file gets once the patience with it is over.
support::Result<std::optional<state::AppConfig>> ConfigWatch::load_resetting_damage() {
  auto loaded = state::load_config(platform_.credential_store, platform_.files, data_dir_);
  if (!loaded) return support::fail(loaded.error());
  return std::optional<state::AppConfig>{std::move(*loaded)};
}

support::Result<std::optional<ConfigReload>> ConfigWatch::reload_locked() {
  auto time = config_file_mtime(data_dir_);
  if (!time) return support::fail(time.error());
  bool patience_over = false;
  if (damaged_) {
    auto size = file_size();
    const bool unchanged = *time == damaged_->time && size && *size == damaged_->size;
    if (unchanged) {
      if (clock_->now() - damaged_->since < damaged_file_patience) return std::optional<ConfigReload>{};
      patience_over = true;
    }
  } else if (*time == config_mtime_) {
    return std::optional<ConfigReload>{};
  }
  const ConfigFileTime before = std::exchange(config_mtime_, *time);

  auto old_config = snapshot_config_for_tray(config_);
  if (!old_config) return support::fail(old_config.error());
  auto new_config = patience_over ? load_resetting_damage()
                                  : state::load_config_unless_damaged(platform_.credential_store, platform_.files,
                                                                      data_dir_);
  if (!new_config) {
    // A file that could not be read for want of descriptors or memory is tried again next time;
    // after any other failure, only once the file changes again.
    if (support::is_transient(new_config.error().kind())) {
      config_mtime_ = before;
    } else {
      damaged_.reset();
    }
    return support::fail(new_config.error());
  }
  if (!*new_config) {
    // Damaged, perhaps only for the moment of an editor's save: left as it is and looked at
    // again at every call, and the patience starts again whenever the file changes.
    auto size = file_size();
    damaged_ = DamagedFile{*time, size ? *size : 0, clock_->now()};
    return std::optional<ConfigReload>{};
  }
  damaged_.reset();
  // Every load writes the file back; remember that write's time, or the next call would reload
  // the file once more, and so on every second.
  if (auto rewritten = config_file_mtime(data_dir_)) config_mtime_ = *rewritten;
  if (**new_config == *old_config) return std::optional<ConfigReload>{};

  ConfigReload reload{ServerSettingsKey::of(*old_config), ServerSettingsKey::of(**new_config)};
  {
    auto guard = config_.lock();
    if (guard.poisoned()) return support::fail(config_lock_error(std::move(guard)));
    *guard = **new_config;
  }
  if (old_config->launch_on_startup != (*new_config)->launch_on_startup) {
    if (auto s = sync_startup_registration(platform_.desktop, (*new_config)->launch_on_startup); !s) {
      return support::fail(s.error());
    }
  }
  return std::optional<ConfigReload>{std::move(reload)};
}

}  // namespace nudgelet::shell
