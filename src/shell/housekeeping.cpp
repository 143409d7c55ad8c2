#include "shell/housekeeping.hpp"

namespace nudgelet::shell {

ServerSettingsKey ServerSettingsKey::of(const state::AppConfig& config) {
  return ServerSettingsKey{state::effective_bind_address(config), state::tls_listen_address(config),
                           config.discovery_port, config.allow_insecure_http,
                           state::discovery_enabled(config)};
}

}  // namespace nudgelet::shell
