/*
 * Builds the tray's config-lock error and finds the config file's stamp from the data folder's
 * config path.
 */
#include "shell/tray_config.hpp"

#include "platform/os_files.hpp"
#include "state/config.hpp"

namespace nudgelet::shell {

support::Error config_lock_error(state::SharedConfig::Guard guard) {
  { state::SharedConfig::Guard released = std::move(guard); }
  // The guard is moved into the block above and destroyed there, before the error is built.
  return support::Error::other("failed to access config");
}

support::Result<ConfigFileTime> config_file_mtime(const std::filesystem::path& data_dir) {
  return platform::file_stamp(state::config_path(data_dir));
}

}  // namespace nudgelet::shell
