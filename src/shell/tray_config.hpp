#pragma once
// How the tray reads the shared configuration and its file: copies taken under the lock, the
// error of a poisoned lock, and the file's stamp that the configuration watch compares.

#include <filesystem>
#include <optional>

#include "platform/os_files.hpp"
#include "state/app_config.hpp"
#include "support/error.hpp"

namespace nudgelet::shell {

// The configuration file's stamp: its last-write time at the file system's own resolution, its
// size and identity (platform::FileStamp); absent when the file does not exist.
using ConfigFileTime = std::optional<platform::FileStamp>;

// A copy of the configuration, or "failed to access application config" (state::snapshot_config).
inline support::Result<state::AppConfig> snapshot_config_for_tray(const state::SharedConfig& config) {
  return state::snapshot_config(config);
}

// Releases the poisoned configuration lock and gives "failed to access config": the error of a
// change made through the lock, where a read of a copy fails with the snapshot's text instead.
support::Error config_lock_error(state::SharedConfig::Guard guard);

// The stamp of the configuration file in the data folder (absent: no file).
support::Result<ConfigFileTime> config_file_mtime(const std::filesystem::path& data_dir);

}  // namespace nudgelet::shell
