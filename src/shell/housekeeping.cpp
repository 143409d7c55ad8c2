#include "shell/housekeeping.hpp"

#include <algorithm>

#include "shell/desktop.hpp"
#include "shell/popup/popup.hpp"
#include "shell/status.hpp"
#include "shell/tray.hpp"
#include "state/config.hpp"
#include "support/log.hpp"

namespace nudgelet::shell {
namespace {

namespace log = support::log;

// Notices a server thread that ended by itself and records why.
void watch_server(TrayApp& app) {
  ServerHandle& server = app.server;
  if (!server.running || !server.thread || !server.thread->finished()) return;
  server.running = false;
  server.stop.reset();  // released without sending: the run has ended anyway
  server.pairing.reset();
  ServerThread thread = std::move(*server.thread);
  server.thread.reset();
  const ServerThread::Ended ended = thread.join();

  std::string reason;
  switch (ended.outcome) {
    case ServerThread::Outcome::Failed: reason = ended.error; break;
    case ServerThread::Outcome::Panicked: reason = std::string(server_thread_panicked); break;
    case ServerThread::Outcome::Success: reason = "Nudgelet server stopped unexpectedly"; break;
  }
  log::error(tray_log_target, "Nudgelet server stopped unexpectedly", {{"error", reason}});
  app.last_error = std::move(reason);
  if (auto s = refresh_tray_status(app); !s) {
    log::error(tray_log_target, "failed to refresh Nudgelet server health", {{"error", s.error()}});
  }
}

// Applies a change of the configuration file on disk.
support::Status watch_config_file(TrayApp& app) {
  auto time = config_file_mtime();
  if (!time) return support::fail(time.error());
  if (*time == app.config_mtime) return {};
  app.config_mtime = *time;

  auto old_config = snapshot_config_for_tray(app.config);
  if (!old_config) return support::fail(old_config.error());
  auto new_config = state::load_config(app.platform.credential_store);
  if (!new_config) return support::fail(new_config.error());
  // Every load writes the file back; remember that write's time, or the next tick would reload
  // the file once more, and so on every second.
  if (auto rewritten = config_file_mtime()) app.config_mtime = *rewritten;
  if (*new_config == *old_config) return {};

  const ServerSettingsKey old_key = ServerSettingsKey::of(*old_config);
  const ServerSettingsKey new_key = ServerSettingsKey::of(*new_config);
  {
    auto guard = app.config.lock();
    if (guard.poisoned()) return support::fail(config_lock_error(std::move(guard)));
    *guard = *new_config;
  }
  if (old_config->launch_on_startup != new_config->launch_on_startup) {
    if (auto s = sync_startup_registration(app.platform.desktop, new_config->launch_on_startup); !s) return s;
  }
  if (auto s = refresh_tray_status(app); !s) return s;

  if (old_key == new_key) {
    log::info(tray_log_target, "Nudgelet config changed on disk, reloaded in memory");
  } else {
    log::info(tray_log_target, "Nudgelet config changed on disk, restarting server",
              {{"bind", new_key.bind},
               {"discovery_port", new_key.discovery_port},
               {"discovery_enabled", new_key.discovery_enabled}});
    restart_server(app.server, app.config, app.devices, app.launcher);
  }
  return {};
}

}  // namespace

ServerSettingsKey ServerSettingsKey::of(const state::AppConfig& config) {
  return ServerSettingsKey{state::effective_bind_address(config), state::tls_listen_address(config),
                           config.discovery_port, config.allow_insecure_http,
                           state::discovery_enabled(config)};
}

support::Error config_lock_error(state::SharedConfig::Guard guard) {
  { state::SharedConfig::Guard released = std::move(guard); }
  return support::Error::other("failed to access config");
}

void housekeeping_tick(TrayApp& app, platform::ActiveLoop& loop) {
  if (app.clock->now() >= app.next_tick) {
    watch_server(app);
    if (auto s = watch_config_file(app); !s) {
      log::error(tray_log_target, "failed to reload config changes from disk", {{"error", s.error()}});
    }
    if (auto s = refresh_devices_menu(app, loop); !s) {
      log::error(tray_log_target, "failed to refresh the paired-devices menu", {{"error", s.error()}});
    }
    report_tray_icon_ready(app);
    app.next_tick = app.clock->now() + housekeeping_interval;
  }

  if (!app.popup) {
    loop.wait_until(app.next_tick);
    return;
  }
  const support::Instant soon = app.clock->now() + popup_poll_interval;
  loop.wait_until(std::min(soon, app.next_tick));
  poll_popup_click_outside(app, loop);
}

}  // namespace nudgelet::shell
