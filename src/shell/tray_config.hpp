#pragma once
// How the tray reads the shared configuration and its file: copies taken under the lock, the
// error of a poisoned lock, and the file's last-write time that the configuration watch compares.

#include <filesystem>
#include <optional>

#include "state/app_config.hpp"
#include "support/error.hpp"

namespace nudgelet::shell {

// The last-write time of the configuration file; absent when the file does not exist.
using ConfigFileTime = std::optional<std::filesystem::file_time_type>;

// A copy of the configuration, or "failed to access application config" (state::snapshot_config).
inline support::Result<state::AppConfig> snapshot_config_for_tray(const state::SharedConfig& config) {
  return state::snapshot_config(config);
}

// Releases the poisoned configuration lock and gives "failed to access config": the error of a
// change made through the lock, where a read of a copy fails with the snapshot's text instead.
support::Error config_lock_error(state::SharedConfig::Guard guard);

// The last-write time of the configuration file in the data folder (absent: no file).
support::Result<ConfigFileTime> config_file_mtime(const std::filesystem::path& data_dir);

}  // namespace nudgelet::shell
