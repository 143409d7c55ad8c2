#pragma once
// What the housekeeping needs besides the tray's own state: its intervals, the listener settings
// whose change restarts the server, and the configuration watch that reloads a changed file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/platform.hpp"
#include "shell/tray_config.hpp"
#include "state/app_config.hpp"
#include "support/clock.hpp"
#include "support/error.hpp"

namespace nudgelet::shell {

inline constexpr support::Duration housekeeping_interval = std::chrono::seconds(1);
inline constexpr support::Duration popup_poll_interval = std::chrono::milliseconds(16);

// The listener settings of a server run; a configuration change restarts the server only when
// this key changes.
struct ServerSettingsKey {
  std::string bind;
  std::string tls_bind;
  std::uint16_t discovery_port = 0;
  bool allow_insecure_http = false;
  bool discovery_enabled = false;

  static ServerSettingsKey of(const state::AppConfig& config);
  bool operator==(const ServerSettingsKey&) const = default;
};

// A change of the configuration file, now in place in memory: the listener settings before and
// after it.
struct ConfigReload {
  ServerSettingsKey before;
  ServerSettingsKey after;
};

// The configuration watch up to the tray's own refresh: when the file's time differs from `seen`,
// records the new time in `seen` (the time of the load's own write back), loads the file in the
// data directory and, when it differs from the configuration in memory, puts it in place and
// keeps the start-up registration in line. None when nothing changed; the first failure otherwise.
// A load that failed for a transient reason (no descriptors or memory left) leaves `seen` as it
// was, so the next call tries again.
support::Result<std::optional<ConfigReload>> reload_changed_config(const platform::Platform& platform,
                                                                   const std::filesystem::path& data_dir,
                                                                   const state::SharedConfig& config,
                                                                   ConfigFileTime& seen);

}  // namespace nudgelet::shell
