#pragma once
// The housekeeping that the event loop runs each time it is about to sleep: once a second the
// server watch, the configuration-file watch and the device submenu; on every call the popup's
// click-outside poll and the choice of the next wake-up.

#include <cstdint>
#include <string>

#include "platform/desktop_shell.hpp"
#include "state/app_config.hpp"
#include "support/error.hpp"

namespace nudgelet::shell {

struct TrayApp;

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

// Releases the poisoned configuration lock and gives "failed to access config".
support::Error config_lock_error(state::SharedConfig::Guard guard);

void housekeeping_tick(TrayApp& app, platform::ActiveLoop& loop);

}  // namespace nudgelet::shell
