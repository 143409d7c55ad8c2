#include "state/config.hpp"

#include <array>

#include "platform/os_files.hpp"
#include "state/credential_store.hpp"
#include "state/paths.hpp"
#include "support/ids.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace nudgelet::state {

namespace json = support::json;
namespace log = support::log;
using support::fail;

namespace {

constexpr std::string_view log_target = "nudgelet_companion::config";

// Key order of the file and element order of its array form.
constexpr std::array<std::string_view, 14> config_keys = {
    "bind_address",         "tls_port",           "allow_insecure_http",  "discovery_port",
    "discovery_message",    "api_token",          "token_storage",        "device_name",
    "launch_on_startup",    "allow_input_commands", "allow_power_commands", "allow_remote_connections",
    "allow_discovery",      "require_auth_for_info"};

constexpr std::array<std::string_view, 2> storage_names = {"keyring", "file"};

// "keyring", "file", or a map whose single key is one of them with the value null.
json::Read<TokenStorage> read_token_storage(const json::Value& v) {
  auto by_name = [](std::string_view name, json::Position at) -> json::Read<TokenStorage> {
    if (name == storage_names[0]) return TokenStorage::keyring;
    if (name == storage_names[1]) return TokenStorage::file;
    return std::unexpected(json::unknown_variant(name, storage_names, at));
  };
  if (v.type == json::Type::String) return by_name(v.text, v.end);
  if (v.type != json::Type::Object) return std::unexpected(json::invalid_type(v, "variant identifier", v.end));
  if (v.members.size() != 1) return std::unexpected(json::invalid_value(v, "map with a single key", v.end));
  const json::Member& only = v.members.front();
  auto storage = by_name(only.key, only.value.start);
  if (storage && !only.value.is_null())
    return std::unexpected(json::invalid_type(only.value, "unit variant", only.value.end));
  return storage;
}

// Reads field number `index` (in key order) of the record from `v`.
std::optional<json::ReadError> read_field(AppConfig& c, std::size_t index, const json::Value& v) {
  auto text = [&](std::string& out) -> std::optional<json::ReadError> {
    auto r = json::read_string(v);
    if (!r) return r.error();
    out = std::move(*r);
    return std::nullopt;
  };
  auto port = [&](std::uint16_t& out) -> std::optional<json::ReadError> {
    auto r = json::read_u16(v);
    if (!r) return r.error();
    out = *r;
    return std::nullopt;
  };
  auto flag = [&](bool& out) -> std::optional<json::ReadError> {
    auto r = json::read_bool(v);
    if (!r) return r.error();
    out = *r;
    return std::nullopt;
  };
  switch (index) {
    case 0: return text(c.bind_address);
    case 1: return port(c.tls_port);
    case 2: return flag(c.allow_insecure_http);
    case 3: return port(c.discovery_port);
    case 4: return text(c.discovery_message);
    case 5: return text(c.api_token);
    case 6: {
      auto r = read_token_storage(v);
      if (!r) return r.error();
      c.token_storage = *r;
      return std::nullopt;
    }
    case 7: return text(c.device_name);
    case 8: return flag(c.launch_on_startup);
    case 9: return flag(c.allow_input_commands);
    case 10: return flag(c.allow_power_commands);
    case 11: return flag(c.allow_remote_connections);
    case 12: return flag(c.allow_discovery);
    case 13: return flag(c.require_auth_for_info);
    default: return std::nullopt;
  }
}

}  // namespace

std::string encode_config(const AppConfig& c) {
  json::Writer w(json::Writer::Style::Pretty);
  w.begin_object();
  w.key(config_keys[0]).string(c.bind_address);
  w.key(config_keys[1]).number(std::uint64_t{c.tls_port});
  w.key(config_keys[2]).boolean(c.allow_insecure_http);
  w.key(config_keys[3]).number(std::uint64_t{c.discovery_port});
  w.key(config_keys[4]).string(c.discovery_message);
  w.key(config_keys[5]).string(c.api_token);
  w.key(config_keys[6]).string(token_storage_name(c.token_storage));
  w.key(config_keys[7]).string(c.device_name);
  w.key(config_keys[8]).boolean(c.launch_on_startup);
  w.key(config_keys[9]).boolean(c.allow_input_commands);
  w.key(config_keys[10]).boolean(c.allow_power_commands);
  w.key(config_keys[11]).boolean(c.allow_remote_connections);
  w.key(config_keys[12]).boolean(c.allow_discovery);
  w.key(config_keys[13]).boolean(c.require_auth_for_info);
  w.end_object();
  return std::move(w).text();
}

json::Read<AppConfig> parse_config(std::string_view text) {
  auto root = json::parse(text, json::Trailing::Reject);
  if (!root) return std::unexpected(root.error());
  AppConfig config = default_config();
  if (root->type == json::Type::Object) {
    auto slots = json::match_fields(*root, config_keys);
    if (!slots) return std::unexpected(slots.error());
    for (std::size_t i = 0; i < config_keys.size(); ++i) {
      if (const json::Value* v = (*slots)[i]) {
        if (auto e = read_field(config, i, *v)) return std::unexpected(e->within(config_keys[i]));
      }
    }
    return config;
  }
  if (root->type == json::Type::Array) {
    if (root->items.size() > config_keys.size())
      return std::unexpected(json::invalid_length(root->items.size(), "fewer elements in array", root->end));
    for (std::size_t i = 0; i < root->items.size(); ++i) {
      if (auto e = read_field(config, i, root->items[i])) return std::unexpected(e->within(config_keys[i]));
    }
    return config;
  }
  return std::unexpected(json::invalid_type(*root, "struct AppConfig", root->end));
}

void repair_config(AppConfig& config) {
  if (support::is_blank(config.bind_address)) config.bind_address = default_bind_address;
  if (support::is_blank(config.discovery_message)) config.discovery_message = default_discovery_message;
  if (config.tls_port == 0) config.tls_port = default_tls_port;
  if (support::is_blank(config.device_name)) config.device_name = default_device_name();
}

support::Result<std::filesystem::path> config_path() {
  auto dir = data_dir();
  if (!dir) return fail(dir.error());
  return *dir / config_file_name;
}

support::Status save_config_at(const AppConfig& config, const std::filesystem::path& path) {
  AppConfig written = config;
  if (written.token_storage == TokenStorage::keyring) written.api_token.clear();
  return write_temp_and_replace(path, encode_config(written), true);
}

support::Status save_config(const AppConfig& config) {
  auto path = config_path();
  if (!path) return fail(path.error());
  return save_config_at(config, *path);
}

support::Result<AppConfig> load_config_at(platform::CredentialStore& store, const std::filesystem::path& path) {
  const std::string shown_path = support::utf8(path);
  AppConfig config;
  bool replaced = false;
  auto reset_with = [&](std::string_view message, std::string error) {
    log::warn(log_target, message, {{"error", error}, {"path", shown_path}});
    config = default_config();
    replaced = true;
  };

  auto bytes = platform::read_file(path);
  if (!bytes) {
    if (platform::is_not_found(bytes.error())) {
      config = default_config();
    } else {
      reset_with("Nudgelet config file is unreadable; resetting to defaults", bytes.error().display());
    }
  } else if (!support::is_valid_utf8(*bytes)) {
    reset_with("Nudgelet config file is unreadable; resetting to defaults", "stream did not contain valid UTF-8");
  } else if (auto parsed = parse_config(*bytes); !parsed) {
    reset_with("Nudgelet config file is corrupt; resetting to defaults", parsed.error().display());
  } else {
    config = std::move(*parsed);
    repair_config(config);
  }

  if (replaced) {
    config.launch_on_startup = true;
    config.allow_remote_connections = true;
    config.allow_discovery = true;
  }
  if (auto ensured = ensure_pairing_token(store, config); !ensured) return fail(ensured.error());
  if (auto saved = save_config_at(config, path); !saved) {
    if (!replaced) return fail(saved.error());
    // A random source that cannot name the temporary file fails every load alike; only
    // an I/O failure is survived with the defaults in memory.
    if (auto probe = support::new_uuid_v4(); !probe) return fail(probe.error());
    log::warn(log_target, "Nudgelet could not replace the unreadable config; continuing with in-memory defaults",
              {{"error", saved.error()}, {"path", shown_path}});
  }
  return config;
}

support::Result<AppConfig> load_config(platform::CredentialStore& store) {
  auto path = config_path();
  if (!path) return fail(path.error());
  return load_config_at(store, *path);
}

support::Result<AppConfig> prepare_install_config(platform::CredentialStore& store, const std::filesystem::path& path) {
  auto config = load_config_at(store, path);
  if (!config) return config;
  config->launch_on_startup = true;
  config->allow_remote_connections = true;
  config->allow_discovery = true;
  if (auto saved = save_config_at(*config, path); !saved) return fail(saved.error());
  return config;
}

}  // namespace nudgelet::state
