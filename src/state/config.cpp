#include "state/config.hpp"

#include <array>

#include "platform/os_files.hpp"
#include "state/credential_store.hpp"
#include "state/data_file.hpp"
#include "state/paths.hpp"
#include "support/ids.hpp"
#include "support/json_record.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace nudgelet::state {

namespace json = support::json;
namespace log = support::log;
using support::fail;

namespace {

constexpr std::string_view log_target = "nudgelet_companion::config";

constexpr std::array<std::string_view, 2> storage_names = {"keyring", "file"};

// "keyring", "file", or a map whose single key is one of them with the value null.
struct StorageByName {
  static std::optional<json::ReadError> read(const json::Value& v, TokenStorage& out) {
    auto by_name = [&](std::string_view name, json::Position at) -> std::optional<json::ReadError> {
      if (name == storage_names[0]) {
        out = TokenStorage::keyring;
      } else if (name == storage_names[1]) {
        out = TokenStorage::file;
      } else {
        return json::unknown_variant(name, storage_names, at);
      }
      return std::nullopt;
    };
    if (v.type == json::Type::String) return by_name(v.text, v.end);
    if (v.type != json::Type::Object) return json::invalid_type(v, "variant identifier", v.end);
    if (v.members.size() != 1) return json::invalid_value(v, "map with a single key", v.end);
    const json::Member& only = v.members.front();
    if (auto unknown = by_name(only.key, only.value.start)) return unknown;
    if (!only.value.is_null()) return json::invalid_type(only.value, "unit variant", only.value.end);
    return std::nullopt;
  }
  static void write(json::Writer& w, TokenStorage storage) { w.string(token_storage_name(storage)); }
};

// Every field may be left out: it then keeps its value of default_config().
using json::defaulted;
constexpr std::array config_fields{
    defaulted<&AppConfig::bind_address>("bind_address"),
    defaulted<&AppConfig::tls_port>("tls_port"),
    defaulted<&AppConfig::allow_insecure_http>("allow_insecure_http"),
    defaulted<&AppConfig::discovery_port>("discovery_port"),
    defaulted<&AppConfig::discovery_message>("discovery_message"),
    defaulted<&AppConfig::api_token>("api_token"),
    defaulted<&AppConfig::token_storage, StorageByName>("token_storage"),
    defaulted<&AppConfig::device_name>("device_name"),
    defaulted<&AppConfig::launch_on_startup>("launch_on_startup"),
    defaulted<&AppConfig::allow_input_commands>("allow_input_commands"),
    defaulted<&AppConfig::allow_power_commands>("allow_power_commands"),
    defaulted<&AppConfig::allow_remote_connections>("allow_remote_connections"),
    defaulted<&AppConfig::allow_discovery>("allow_discovery"),
    defaulted<&AppConfig::require_auth_for_info>("require_auth_for_info"),
};
constexpr json::Record<AppConfig> config_record{"struct AppConfig", config_fields};

}  // namespace

std::string encode_config(const AppConfig& c) {
  json::Writer w(json::Writer::Style::Pretty);
  json::write_record(w, c, config_record);
  return std::move(w).text();
}

json::Read<AppConfig> parse_config(std::string_view text) {
  auto root = json::parse(text, json::Trailing::Reject);
  if (!root) return std::unexpected(root.error());
  return json::read_stored_record(*root, config_record, default_config());
}

void repair_config(AppConfig& config) {
  if (support::is_blank(config.bind_address)) config.bind_address = default_bind_address;
  if (support::is_blank(config.discovery_message)) config.discovery_message = default_discovery_message;
  if (config.tls_port == 0) config.tls_port = default_tls_port;
  if (support::is_blank(config.device_name)) config.device_name = default_device_name();
}

std::filesystem::path config_path(const std::filesystem::path& data_dir) { return data_dir / config_file_name; }

namespace {
// The token is blanked when it lives in the credential store.
std::string written_form(const AppConfig& config) {
  AppConfig written = config;
  if (written.token_storage == TokenStorage::keyring) written.api_token.clear();
  return encode_config(written);
}
}  // namespace

support::Status save_config_at(const AppConfig& config, const std::filesystem::path& path) {
  return write_temp_and_replace(path, written_form(config), true);
}

support::Status save_config(const AppConfig& config, const std::filesystem::path& data_dir) {
  return save_config_at(config, config_path(data_dir));
}

support::Result<std::optional<platform::FileStamp>> save_config_unless_changed(const AppConfig& config,
                                                                              const std::filesystem::path& path,
                                                                              const FileVersion& read) {
  return write_temp_and_replace_unless_changed(path, written_form(config), read);
}

namespace {

// load_config_file; a file whose stamp cannot be read is written back whatever it became.
support::Result<ConfigLoad> load(platform::CredentialStore& store, platform::FileReader& files,
                                 const std::filesystem::path& path, DamagedText damaged) {
  const std::string shown_path = support::utf8(path);
  AppConfig config;
  bool replaced = false;
  bool read_whole = false;  // read and parsed
  auto reset_with = [&](std::string_view message, std::string error) {
    log::warn(log_target, message, {{"error", error}, {"path", shown_path}});
    config = default_config();
    replaced = true;
  };

  // Read before the text: a change after this is a change since the read.
  const auto read_version = platform::file_stamp(path);
  ConfigLoad loaded;
  if (read_version) loaded.version = *read_version;
  auto bytes = files.read(path, config_file_limit);
  if (!bytes && platform::is_held_by_another_program(bytes.error())) {
    loaded.held = bytes.error();  // busy, not damaged: left as it is
    return loaded;
  }
  if (!bytes) {
    switch (read_failure_of(bytes.error())) {
      case ReadFailure::missing: config = default_config(); break;
      case ReadFailure::unreadable:
        reset_with("Nudgelet config file is unreadable; resetting to defaults", bytes.error().display());
        break;
      case ReadFailure::too_large:
        reset_with("Nudgelet config file is corrupt; resetting to defaults", bytes.error().display());
        break;
      // Nothing is known about the file: it stays as it is, and so does the caller's configuration.
      case ReadFailure::transient: return fail(bytes.error().context("failed to read " + shown_path));
    }
  } else if (!support::is_valid_utf8(*bytes)) {
    if (damaged == DamagedText::leave) return loaded;
    reset_with("Nudgelet config file is unreadable; resetting to defaults", "stream did not contain valid UTF-8");
  } else if (auto parsed = parse_config(*bytes); !parsed) {
    if (damaged == DamagedText::leave) return loaded;
    reset_with("Nudgelet config file is corrupt; resetting to defaults", parsed.error().display());
  } else {
    config = std::move(*parsed);
    repair_config(config);
    read_whole = true;
  }

  if (replaced) {
    config.launch_on_startup = true;
    config.allow_remote_connections = true;
    config.allow_discovery = true;
  }
  // A store that does not answer the read is not asked again to take the token.
  CredentialSession session(store);
  if (auto ensured = ensure_pairing_token(session, config); !ensured) return fail(ensured.error());
  support::Status saved;
  if (read_version) {
    // A file changed since it was read is left as it is: its new text is read next time.
    auto written = save_config_unless_changed(config, path, *read_version);
    if (written && *written) loaded.version = **written;
    // Changed, or held for a moment by another program: the next read takes it in.
    if ((written && !*written) || (!written && platform::is_held_by_another_program(written.error()))) {
      loaded.current = false;
    } else if (!written) {
      saved = fail(written.error());
    }
  } else {
    saved = save_config_at(config, path);
    if (saved) {
      if (auto stamp = platform::file_stamp(path)) loaded.version = *stamp;
    }
  }
  if (!saved) {
    // Only a missing file must be written for the load to count: there is nothing else to go on.
    if (!replaced && !read_whole) return fail(saved.error());
    // A random source that cannot name the temporary file fails every load alike; only
    // an I/O failure is survived with the settings in memory.
    if (auto probe = support::new_uuid_v4(); !probe) return fail(probe.error());
    if (replaced) {
      log::warn(log_target, "Nudgelet could not replace the unreadable config; continuing with in-memory defaults",
                {{"error", saved.error()}, {"path", shown_path}});
    } else {
      // A full disk or a read-only folder: the file still holds what was read, so its settings
      // are used and the file stays as it is.
      log::warn(log_target, "Nudgelet could not write the config file back; continuing with its settings in memory",
                {{"error", saved.error()}, {"path", shown_path}});
    }
  }
  loaded.config = std::move(config);
  return loaded;
}

// The record of a load that resets a damaged file; a held file fails it with the read's error.
support::Result<AppConfig> load_resetting(platform::CredentialStore& store, platform::FileReader& files,
                                          const std::filesystem::path& path) {
  auto loaded = load(store, files, path, DamagedText::reset);
  if (!loaded) return fail(loaded.error());
  if (!loaded->config) return fail(loaded->held->context("failed to read " + support::utf8(path)));
  return std::move(*loaded->config);
}

}  // namespace

support::Result<ConfigLoad> load_config_file(platform::CredentialStore& store, platform::FileReader& files,
                                             const std::filesystem::path& path, DamagedText damaged) {
  return load(store, files, path, damaged);
}

support::Result<AppConfig> load_config_at(platform::CredentialStore& store, platform::FileReader& files,
                                          const std::filesystem::path& path) {
  return load_resetting(store, files, path);
}

support::Result<AppConfig> load_config(platform::CredentialStore& store, platform::FileReader& files,
                                       const std::filesystem::path& data_dir) {
  return load_config_at(store, files, config_path(data_dir));
}

support::Result<AppConfig> prepare_install_config(platform::CredentialStore& store, platform::FileReader& files,
                                                  const std::filesystem::path& path) {
  auto config = load_config_at(store, files, path);
  if (!config) return config;
  config->launch_on_startup = true;
  config->allow_remote_connections = true;
  config->allow_discovery = true;
  if (auto saved = save_config_at(*config, path); !saved) return fail(saved.error());
  return config;
}

}  // namespace nudgelet::state
