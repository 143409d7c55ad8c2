#include "shell/actions.hpp"

#include <fmt/format.h>

#include "platform/os_files.hpp"
#include "shell/desktop.hpp"
#include "shell/housekeeping.hpp"
#include "shell/tray_config.hpp"
#include "shell/tray_log.hpp"
#include "state/credential_store.hpp"
#include "state/devices.hpp"
#include "support/log.hpp"

namespace nudgelet::shell {

namespace log = support::log;

std::string action_failed_text(const support::Error& error) {
  return "Nudgelet could not do this: " + error.display() +
         ".\n\nFree some disk space or make the Nudgelet data folder writable, then try again.";
}

std::string revoke_dialog_text(std::string_view device_name) {
  return fmt::format(
      "\"{}\" will immediately lose remote access to this computer and will need to scan the pairing QR code "
      "again to reconnect.\n\nRevoke it?",
      device_name);
}

namespace {

// The token fields of `from`, put in place of those of `to`.
void take_token(state::AppConfig& to, const state::AppConfig& from) {
  to.api_token = from.api_token;
  to.token_storage = from.token_storage;
}

// Undoes a save of `saved` (still what memory holds, unless another change came since): the
// configuration goes back to `previous`, in memory and in the file. Fails when the file cannot
// be written back, which leaves the saved record in place.
support::Status unsave(ConfigWatch& watch, const state::AppConfig& saved, const state::AppConfig& previous) {
  return watch.save([&](state::AppConfig& c) -> support::Status {
    if (c == saved) c = previous;
    return {};
  });
}

// After a save that failed: memory goes back to `previous` when it still holds `changed` (the
// file was not replaced, so it still holds the previous record).
void forget_failed_save(const state::SharedConfig& config, const state::AppConfig& changed,
                        const state::AppConfig& previous) {
  auto guard = config.lock();
  if (!guard.poisoned() && *guard == changed) *guard = previous;
}

// The configuration before an action changes it through its lock: a poisoned lock fails as that
// change would, with "failed to access config".
support::Result<state::AppConfig> config_before_change(const state::SharedConfig& config) {
  auto guard = config.lock();
  if (guard.poisoned()) return support::fail(config_lock_error(std::move(guard)));
  return *guard;
}

}  // namespace

support::Result<std::size_t> rotate_token_and_revoke_phones(platform::CredentialStore& store, ConfigWatch& watch,
                                                            const state::SharedConfig& config,
                                                            const state::SharedDevices& devices) {
  auto before = config_before_change(config);
  if (!before) return support::fail(before.error());
  // The new token goes to the credential store first, outside every lock: a store that does not
  // answer stalls no request of the phones, and this action waits for it at most once.
  state::CredentialSession session(store);
  state::AppConfig rotated_token = *before;
  auto rotated = state::rotate_pairing_token(session, rotated_token);
  if (!rotated) return support::fail(rotated.error());
  auto put_store_back = [&] {
    if (rotated_token.token_storage == state::TokenStorage::keyring) state::restore_stored_token(session, *before);
  };

  // Then the file, then the phones; a step that fails undoes the ones before it.
  std::optional<state::AppConfig> previous;
  std::optional<state::AppConfig> saved_record;
  auto saved = watch.save([&](state::AppConfig& c) -> support::Status {
    previous = c;
    take_token(c, rotated_token);
    saved_record = c;
    return {};
  }, &session);
  if (!saved) {
    if (saved_record) forget_failed_save(config, *saved_record, *previous);
    put_store_back();
    return support::fail(saved.error().context("the pairing token was not rotated and the paired phones were kept"));
  }
  support::Status revoked;
  {
    auto registry = devices.lock();
    revoked = state::clear_devices(*registry);  // on failure the phones stay, in memory as on disk
  }
  if (!revoked) {
    if (auto undone = unsave(watch, *saved_record, *previous); !undone) {
      return support::fail(revoked.error().context(
          "the paired phones could not be revoked, and the new pairing token is in use (" +
          undone.error().display() + ")"));
    }
    put_store_back();
    return support::fail(revoked.error().context("the pairing token was not rotated and the paired phones were kept"));
  }
  return rotated->size();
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
  auto before = config_before_change(config);
  if (!before) return support::fail(before.error());
  // The defaults with a fresh token, made outside every lock (see rotate_token_and_revoke_phones).
  state::CredentialSession session(platform.credential_store);
  state::AppConfig defaults;
  if (auto s = state::reset_config(session, defaults); !s) {
    state::restore_stored_token(session, *before);
    return support::fail(s.error());
  }

  std::optional<state::AppConfig> previous;
  auto saved = watch.save([&](state::AppConfig& c) -> support::Status {
    previous = c;
    c = defaults;
    return {};
  }, &session);
  if (!saved) {
    if (previous) forget_failed_save(config, defaults, *previous);
    state::restore_stored_token(session, *before);
    return support::fail(saved.error().context("nothing was reset"));
  }
  support::Status cleared;
  {
    auto registry = devices.lock();
    cleared = state::clear_devices(*registry);
  }
  if (!cleared) {
    if (auto undone = unsave(watch, defaults, *previous); !undone) {
      return support::fail(cleared.error().context(
          "the paired phones could not be removed, and the settings are reset (" + undone.error().display() + ")"));
    }
    state::restore_stored_token(session, *before);
    return support::fail(cleared.error().context("nothing was reset"));
  }

  if (auto s = sync_startup_registration(platform.desktop, defaults.launch_on_startup); !s) {
    log::warn(tray_log_target, "failed to sync the Windows startup preference after reset", {{"error", s.error()}});
  }
  return ServerSettingsKey::of(*previous) != ServerSettingsKey::of(defaults);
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
