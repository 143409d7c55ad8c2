#pragma once
// What the housekeeping needs besides the tray's own state: its intervals, and the listener
// settings whose change restarts the server (the configuration watch is in config_watch.hpp).

#include <cstdint>
#include <string>

#include "state/app_config.hpp"
#include "support/clock.hpp"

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

}  // namespace nudgelet::shell
