#include "shell/main.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "shell/desktop.hpp"
#include "state/config.hpp"
#include "state/credential_store.hpp"
#include "state/paths.hpp"
#include "state/tls.hpp"
#include "support/ids.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "support/process_exit.hpp"

namespace nudgelet::shell {
namespace {

namespace fs = std::filesystem;
namespace log = support::log;

constexpr std::string_view target = "nudgelet_companion";

bool has_option(const std::vector<std::string>& args, std::string_view option) {
  return std::ranges::find(args, option) != args.end();
}

// The value after the first "--config-path": none without the option, an error when it is last.
support::Result<std::optional<fs::path>> config_path_argument(const std::vector<std::string>& args) {
  const auto it = std::ranges::find(args, config_path_option);
  if (it == args.end()) return std::optional<fs::path>{};
  if (std::next(it) == args.end()) {
    return support::fail(
        support::Error::custom(support::ErrorKind::InvalidInput, "--config-path requires a path value"));
  }
  const std::string& value = *std::next(it);
  return std::optional<fs::path>{fs::path(std::u8string(value.begin(), value.end()))};
}

// The INFO event that reports the configuration the program goes on with; only the start of
// the tray application names the device.
void log_settings(std::string_view message, const fs::path& path, const state::AppConfig& config,
                  bool with_device_name) {
  std::vector<log::Field> fields{{"path", support::utf8(path)},
                                 {"bind", state::effective_bind_address(config)},
                                 {"discovery_port", config.discovery_port},
                                 {"remote_access", config.allow_remote_connections},
                                 {"discovery_enabled", state::discovery_enabled(config)}};
  if (with_device_name) fields.emplace_back("device_name", config.device_name);
  fields.emplace_back("launch_on_startup", config.launch_on_startup);
  log::write(log::Level::Info, target, message, fields);
}

// The start-up load; a file that another program holds open without sharing it is tried again
// for `wait`, and given up as held after that.
support::Result<state::ConfigLoad> load_startup_config(const platform::Platform& platform, const fs::path& path,
                                                       support::Duration wait) {
  constexpr auto pause = std::chrono::milliseconds(100);
  const auto give_up = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto loaded = state::load_config_file(platform.credential_store, platform.files, path, state::DamagedText::reset);
    if (!loaded || !loaded->held || std::chrono::steady_clock::now() >= give_up) return loaded;
    std::this_thread::sleep_for(pause);
  }
}

// What the program runs with while its configuration file is held: the defaults, with the stored
// pairing token, or else a new one in memory only. Nothing is stored: the file's own token (when
// the token lives there) must not lose to a stand-in once the file is read.
support::Result<state::AppConfig> held_file_defaults(platform::CredentialStore& store) {
  state::AppConfig config = state::default_config();
  if (auto stored = state::read_stored_token(store)) {
    config.api_token = std::move(*stored);
    config.token_storage = state::TokenStorage::keyring;
    return config;
  }
  auto token = support::new_uuid_v4();
  if (!token) return support::fail(token.error());
  config.api_token = std::move(*token);
  config.token_storage = state::TokenStorage::file;
  return config;
}

support::Status prepare_install(const platform::Platform& platform, const fs::path& path) {
  auto config = state::prepare_install_config(platform.credential_store, platform.files, path);
  if (!config) return support::fail(config.error());
  if (auto s = sync_startup_registration(platform.desktop, config->launch_on_startup); !s) {
    log::warn(target, "failed to sync the Windows startup preference during install prep", {{"error", s.error()}});
  }
  log_settings("Nudgelet install config prepared", path, *config, false);
  return {};
}

}  // namespace

support::Status run_companion(const platform::Platform& platform, const std::vector<std::string>& args,
                              const TrayOptions& tray) {
  // The same process-wide TLS set-up as the server's; whichever comes first stays.
  state::initialize_openssl();

  if (has_option(args, headless_server_option)) {
    log::warn(target, "Nudgelet pre-logon server mode is disabled; direct phone Wake-on-LAN remains available");
    return {};
  }

  auto given_path = config_path_argument(args);
  if (!given_path) return support::fail(given_path.error());
  // The one look-up of the data folder; everything below is handed this folder.
  auto data_dir = state::data_dir();
  if (!data_dir) return support::fail(data_dir.error());
  const fs::path path = given_path->value_or(state::config_path(*data_dir));

  if (has_option(args, prepare_install_config_option)) return prepare_install(platform, path);

  auto loaded = load_startup_config(platform, path, tray.held_config_wait);
  if (!loaded) return support::fail(loaded.error());
  TrayOptions options = tray;
  const bool watched = path == state::config_path(*data_dir);
  if (watched) options.config_mtime = loaded->version;
  if (loaded->held) {
    // Its text is not known, so it is not replaced: the watch takes it in once it can read it.
    log::warn(target, "Nudgelet config file is held by another program; continuing with in-memory defaults",
              {{"error", *loaded->held}, {"path", support::utf8(path)}});
    options.config_unread = watched;
    auto defaults = held_file_defaults(platform.credential_store);
    if (!defaults) return support::fail(defaults.error());
    loaded->config = std::move(*defaults);
  }
  const state::SharedConfig config(std::move(*loaded->config));

  auto snapshot = state::snapshot_config(config);
  if (!snapshot) return support::fail(snapshot.error());

  if (enable_dark_menus(platform.desktop)) log::info(target, "Nudgelet enabled the Windows dark tray theme");
  if (auto s = sync_startup_registration(platform.desktop, snapshot->launch_on_startup); !s) {
    log::warn(target, "failed to sync the Windows startup preference", {{"error", s.error()}});
  }
  log_settings("Nudgelet companion starting", path, *snapshot, true);

  std::optional<platform::InstanceLock> lock;
  if (auto acquired = acquire_single_instance(platform.desktop); !acquired) {
    log::warn(target, "failed to acquire the Nudgelet single-instance lock; continuing anyway",
              {{"error", acquired.error()}});
  } else if (!*acquired) {
    log::info(target, "Nudgelet is already running; exiting this second instance");
    return {};
  } else {
    lock = std::move(*acquired);
  }

  support::Status result = run_tray(platform, *data_dir, config, options);
  if (lock) lock->release();
  return result;
}

int run_main(const platform::Platform& platform, const std::vector<std::string>& args) {
  if (auto installed = log::install_from_environment(); !installed) {
    const std::string line = "failed to set global default subscriber: " + installed.error().display() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  return support::exit_status(run_companion(platform, args));
}

}  // namespace nudgelet::shell
