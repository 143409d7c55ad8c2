#include "shell/tray_config.hpp"

#include <system_error>

#include "platform/os_files.hpp"
#include "state/config.hpp"

namespace nudgelet::shell {

support::Error config_lock_error(state::SharedConfig::Guard guard) {
  { state::SharedConfig::Guard released = std::move(guard); }
  return support::Error::other("failed to access config");
}

support::Result<ConfigFileTime> config_file_mtime(const std::filesystem::path& data_dir) {
  std::error_code ec;
  const auto time = std::filesystem::last_write_time(state::config_path(data_dir), ec);
  if (ec) {
    support::Error error = platform::error_from_code(ec);
    if (platform::is_not_found(error)) return ConfigFileTime{};
    return support::fail(std::move(error));
  }
  return ConfigFileTime{time};
}

}  // namespace nudgelet::shell
