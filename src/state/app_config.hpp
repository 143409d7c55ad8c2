#pragma once
// The configuration record, where the pairing token lives, the process-wide shared handle with
// the copy every reader takes of it, and the helpers that derive listener addresses and the API
// port from the record.

#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/shared.hpp"

namespace nudgelet::state {

enum class TokenStorage { keyring, file };

// The values a new configuration starts with and a blank (or zero) one is repaired to.
inline constexpr std::string_view default_bind_address = "0.0.0.0:7777";
inline constexpr std::string_view default_discovery_message = "nudgelet:discover";
inline constexpr std::uint16_t default_tls_port = 7778;

struct AppConfig {
  std::string bind_address;
  std::uint16_t tls_port = default_tls_port;
  bool allow_insecure_http = true;
  std::uint16_t discovery_port = 41234;
  std::string discovery_message;
  std::string api_token;
  TokenStorage token_storage = TokenStorage::file;
  std::string device_name;
  bool launch_on_startup = true;
  bool allow_input_commands = false;
  bool allow_power_commands = false;
  bool allow_remote_connections = false;
  bool allow_discovery = false;
  bool require_auth_for_info = true;

  bool operator==(const AppConfig&) const = default;
};

using SharedConfig = support::Shared<AppConfig>;

// A copy of the whole configuration taken under the lock, or "failed to access application
// config" when the lock is poisoned. The server, the program entry, the tray and (as a 500) the
// API all read the configuration through it.
support::Result<AppConfig> snapshot_config(const SharedConfig& config);

// "keyring" or "file".
const char* token_storage_name(TokenStorage storage);

AppConfig default_config();
// COMPUTERNAME, else HOSTNAME, else "Nudgelet Companion"; a value that is not valid UTF-8 counts as absent.
std::string default_device_name();

std::uint16_t parse_api_port(const AppConfig& config);
std::string effective_bind_address(const AppConfig& config);
std::string tls_listen_address(const AppConfig& config);
// Discovery answers only when remote connections are allowed as well.
bool discovery_enabled(const AppConfig& config);

}  // namespace nudgelet::state
