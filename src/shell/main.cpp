#include "shell/main.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <vector>

#include "shell/desktop.hpp"
#include "state/config.hpp"
#include "state/paths.hpp"
#include "state/tls.hpp"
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

  auto loaded = state::load_config_at(platform.credential_store, platform.files, path);
  if (!loaded) return support::fail(loaded.error());
  const state::SharedConfig config(std::move(*loaded));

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

  support::Status result = run_tray(platform, *data_dir, config, tray);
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
