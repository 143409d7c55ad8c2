#include "shell/config_watch.hpp"

#include <utility>

#include "platform/os_files.hpp"
#include "shell/desktop.hpp"
#include "state/config.hpp"

namespace nudgelet::shell {

namespace {

using state::AppConfig;

// One change after another: from the first one's start to the second one's end.
ConfigReload joined(std::optional<ConfigReload> first, ConfigReload second) {
  if (first) second.before = std::move(first->before);
  return second;
}

// Every field that `after` changed from `before` is copied into `into`; the others keep its values.
template <auto... Fields>
void copy_changed_fields(const AppConfig& before, const AppConfig& after, AppConfig& into) {
  ((before.*Fields != after.*Fields ? void(into.*Fields = after.*Fields) : void()), ...);
}

void apply_changes(const AppConfig& before, const AppConfig& after, AppConfig& into) {
  copy_changed_fields<&AppConfig::bind_address, &AppConfig::tls_port, &AppConfig::allow_insecure_http,
                      &AppConfig::discovery_port, &AppConfig::discovery_message, &AppConfig::api_token,
                      &AppConfig::token_storage, &AppConfig::device_name, &AppConfig::launch_on_startup,
                      &AppConfig::allow_input_commands, &AppConfig::allow_power_commands,
                      &AppConfig::allow_remote_connections, &AppConfig::allow_discovery,
                      &AppConfig::require_auth_for_info>(before, after, into);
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

void ConfigWatch::read_file_when_free() {
  std::lock_guard lock(mutex_);
  read_again_ = true;
}

ConfigFileTime ConfigWatch::config_mtime() const {
  std::lock_guard lock(mutex_);
  return config_mtime_;
}

support::Result<std::optional<ConfigReload>> ConfigWatch::reload_changed() {
  std::lock_guard lock(mutex_);
  auto own = reload_locked(platform_.credential_store);
  if (!own) return own;  // what saves took in stays for the next call
  if (!taken_in_) return own;
  if (!*own) return std::exchange(taken_in_, std::nullopt);
  return std::optional<ConfigReload>{joined(std::exchange(taken_in_, std::nullopt), std::move(**own))};
}

void ConfigWatch::defer(const AppConfig& before, const AppConfig& after) {
  if (deferred_) {
    deferred_->after = after;
  } else {
    deferred_ = DeferredChange{before, after};
  }
  read_again_ = true;
}

support::Status ConfigWatch::save(const ConfigChange& change, platform::CredentialStore* store) {
  std::lock_guard lock(mutex_);
  auto reload = reload_locked(store ? *store : platform_.credential_store);
  if (!reload) return support::fail(reload.error());
  if (*reload) taken_in_ = joined(std::move(taken_in_), std::move(**reload));
  // A file still damaged within its patience, or not read yet, is not written over: an editor's
  // text may be on its way.
  const bool settled = !damaged_ && !read_again_;
  auto guard = config_.lock();
  if (guard.poisoned()) return support::fail(config_lock_error(std::move(guard)));
  const AppConfig before = *guard;
  if (auto s = change(*guard); !s) return s;
  if (settled) {
    auto written = state::save_config_unless_changed(*guard, state::config_path(data_dir_), config_mtime_);
    if (!written && !platform::is_held_by_another_program(written.error())) return support::fail(written.error());
    if (written && *written) {
      // The file now holds what memory holds: this write is not a change for the watch to reload.
      config_mtime_ = **written;
      deferred_.reset();
      return {};
    }
  }
  defer(before, *guard);
  return {};
}

support::Result<std::optional<ConfigReload>> ConfigWatch::reload_locked(platform::CredentialStore& store) {
  auto time = config_file_mtime(data_dir_);
  if (!time) return support::fail(time.error());
  bool patience_over = false;
  if (damaged_) {
    if (*time == damaged_->stamp) {
      if (clock_->now() - damaged_->since < damaged_file_patience) return std::optional<ConfigReload>{};
      patience_over = true;
    }
  } else if (!read_again_ && *time == config_mtime_) {
    return std::optional<ConfigReload>{};
  }
  const ConfigFileTime before = std::exchange(config_mtime_, *time);

  auto old_config = snapshot_config_for_tray(config_);
  if (!old_config) return support::fail(old_config.error());
  const std::filesystem::path path = state::config_path(data_dir_);
  auto loaded = state::load_config_file(store, platform_.files, path,
                                        patience_over ? state::DamagedText::reset : state::DamagedText::leave);
  if (!loaded) {
    // A file that could not be read for want of descriptors or memory is tried again next time;
    // after any other failure, only once the file changes again.
    if (support::is_transient(loaded.error().kind())) {
      config_mtime_ = before;
    } else {
      damaged_.reset();
    }
    return support::fail(loaded.error());
  }
  if (loaded->held) {
    // Busy, not damaged: read again at the next call, and never reset for it.
    config_mtime_ = before;
    read_again_ = true;
    return std::optional<ConfigReload>{};
  }
  if (!loaded->config) {
    // Damaged, perhaps only for the moment of an editor's save: left as it is and looked at
    // again at every call, and the patience starts again whenever the file changes.
    damaged_ = DamagedFile{loaded->version, clock_->now()};
    return std::optional<ConfigReload>{};
  }
  damaged_.reset();
  // The stamp of the load's own write back: remembering it keeps the next call from reloading the
  // file once more, and so on every second. A file changed while it was loaded was left alone,
  // and is read again at the next call.
  config_mtime_ = loaded->version;
  read_again_ = !loaded->current;
  if (!loaded->current) return std::optional<ConfigReload>{};

  AppConfig new_config = std::move(*loaded->config);
  std::optional<support::Error> unwritten;
  if (deferred_) {
    // What was saved while the file had not settled goes on top of its text.
    AppConfig combined = new_config;
    apply_changes(deferred_->before, deferred_->after, combined);
    if (combined == new_config) {
      deferred_.reset();
    } else if (auto written = state::save_config_unless_changed(combined, path, config_mtime_); !written) {
      // Memory keeps both; the change is written with the next save, or on top of the next edit.
      if (platform::is_held_by_another_program(written.error())) {
        read_again_ = true;
      } else {
        unwritten = written.error();
      }
    } else if (!*written) {
      read_again_ = true;  // changed once more: read at the next call, the change still waiting
      return std::optional<ConfigReload>{};
    } else {
      config_mtime_ = **written;
      deferred_.reset();
    }
    new_config = std::move(combined);
  }
  if (new_config == *old_config) {
    if (unwritten) return support::fail(*unwritten);
    return std::optional<ConfigReload>{};
  }

  ConfigReload reload{ServerSettingsKey::of(*old_config), ServerSettingsKey::of(new_config)};
  {
    auto guard = config_.lock();
    if (guard.poisoned()) return support::fail(config_lock_error(std::move(guard)));
    *guard = new_config;
  }
  if (old_config->launch_on_startup != new_config.launch_on_startup) {
    if (auto s = sync_startup_registration(platform_.desktop, new_config.launch_on_startup); !s) {
      return support::fail(s.error());
    }
  }
  if (unwritten) return support::fail(*unwritten);
  return std::optional<ConfigReload>{std::move(reload)};
}

}  // namespace nudgelet::shell
