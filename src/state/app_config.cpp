/*
 * Derives values from the configuration record: the default record and device name, a copy taken
 * through the shared handle, and the listener addresses. effective_bind_address and
 * tls_listen_address both build on parse_api_port, which reads the port after the last colon of
 * bind_address.
 */
#include "state/app_config.hpp"

#include <cstdlib>
#include <utility>

#include "support/text.hpp"

namespace nudgelet::state {

const char* token_storage_name(TokenStorage storage) {
  return storage == TokenStorage::keyring ? "keyring" : "file";
}

std::string default_device_name() {
  for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
    const char* value = std::getenv(name);
    if (value && support::is_valid_utf8(value)) return value;
  }
  return "Nudgelet Companion";
}

support::Result<AppConfig> snapshot_config(const SharedConfig& config) {
  auto copy = config.snapshot();
  if (!copy) return support::fail("failed to access application config");
  return std::move(*copy);
}

AppConfig default_config() {
  AppConfig c;
  c.bind_address = default_bind_address;
  c.discovery_message = default_discovery_message;
  c.device_name = default_device_name();
  return c;
}

std::uint16_t parse_api_port(const AppConfig& config) {
  constexpr std::uint16_t fallback = 7777;
  std::string_view text = config.bind_address;
  if (auto colon = text.rfind(':'); colon != std::string_view::npos) text.remove_prefix(colon + 1);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return fallback;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fallback;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return fallback;
  }
  return static_cast<std::uint16_t>(value);
}

std::string effective_bind_address(const AppConfig& config) {
  if (config.allow_remote_connections) return config.bind_address;
  return "127.0.0.1:" + std::to_string(parse_api_port(config));
}

std::string tls_listen_address(const AppConfig& config) {
  std::string bind = effective_bind_address(config);
  std::string host = bind.substr(0, bind.rfind(':'));  // npos keeps the whole text
  return host + ":" + std::to_string(config.tls_port);
}

bool discovery_enabled(const AppConfig& config) { return config.allow_remote_connections && config.allow_discovery; }

}  // namespace nudgelet::state
