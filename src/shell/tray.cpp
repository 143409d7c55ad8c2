#include "shell/tray.hpp"

#include <system_error>
#include <type_traits>

#include "platform/os_files.hpp"
#include "support/text.hpp"
#include "shell/actions.hpp"
#include "shell/housekeeping.hpp"
#include "shell/status.hpp"
#include "shell/tray_icon.hpp"
#include "state/paths.hpp"
#include "support/log.hpp"

namespace nudgelet::shell {
namespace {

namespace fs = std::filesystem;
namespace log = support::log;
using support::Result;
using support::Status;

// Steps 2 to 9 of building the tray; the first failure is returned.
Status build_tray_steps(TrayApp& app, platform::ActiveLoop& loop) {
  auto config = snapshot_config_for_tray(app.config);
  if (!config) return support::fail(config.error());

  auto status_item = loop.create_item(status_line(app), false);
  if (!status_item) return support::fail(status_item.error());
  auto devices_submenu = loop.create_submenu("Connected Devices", true);
  if (!devices_submenu) return support::fail(devices_submenu.error());
  auto qr_code = loop.create_item("QR Code", true);
  if (!qr_code) return support::fail(qr_code.error());
  auto restart = loop.create_item("Restart Connection", true);
  if (!restart) return support::fail(restart.error());
  auto quit = loop.create_item("Quit Nudgelet", true);
  if (!quit) return support::fail(quit.error());
  auto settings = loop.create_submenu("Settings", true);
  if (!settings) return support::fail(settings.error());
  auto launch = loop.create_check_item("Launch on Windows Startup", true, config->launch_on_startup);
  if (!launch) return support::fail(launch.error());
  auto rotate = loop.create_item("Rotate Pairing Token", true);
  if (!rotate) return support::fail(rotate.error());
  auto open_folder = loop.create_item("Open Data Folder", true);
  if (!open_folder) return support::fail(open_folder.error());
  auto reset = loop.create_item("Reset Companion...", true);
  if (!reset) return support::fail(reset.error());
  auto settings_separator = loop.create_separator();
  if (!settings_separator) return support::fail(settings_separator.error());

  for (std::shared_ptr<platform::MenuEntry> entry : std::initializer_list<std::shared_ptr<platform::MenuEntry>>{
           *launch, *rotate, *settings_separator, *open_folder, *reset}) {
    if (auto s = (*settings)->append(std::move(entry)); !s) return s;
  }
  auto status_separator = loop.create_separator();
  if (!status_separator) return support::fail(status_separator.error());
  auto quit_separator = loop.create_separator();
  if (!quit_separator) return support::fail(quit_separator.error());

  TrayMenu menu{(*qr_code)->id(),     (*restart)->id(), (*rotate)->id(), (*launch)->id(), (*open_folder)->id(),
                (*reset)->id(),       (*quit)->id(),    *status_item,    *launch,         *devices_submenu};

  auto context_menu = loop.create_menu();
  if (!context_menu) return support::fail(context_menu.error());
  for (std::shared_ptr<platform::MenuEntry> entry : std::initializer_list<std::shared_ptr<platform::MenuEntry>>{
           *status_item, *status_separator, *devices_submenu, *qr_code, *settings, *restart, *quit_separator,
           *quit}) {
    if (auto s = (*context_menu)->append(std::move(entry)); !s) return s;
  }

  auto icon = load_tray_icon(app.platform.images, app.assets_dir);
  if (!icon) return support::fail(icon.error());
  auto tray_icon = loop.create_tray_icon(
      platform::TrayIconSpec{"Nudgelet Companion (" + config->device_name + ")", *context_menu, std::move(*icon)});
  if (!tray_icon) return support::fail(tray_icon.error());

  app.menu = std::move(menu);
  app.notify_icon = std::move(*tray_icon);

  if (auto s = refresh_tray_status(app); !s) return s;
  return refresh_devices_menu(app, loop);
}

}  // namespace

Result<state::AppConfig> snapshot_config_for_tray(const state::SharedConfig& config) {
  auto snapshot = config.snapshot();
  if (!snapshot) return support::fail("failed to access application config");
  return *snapshot;
}

Result<ConfigFileTime> config_file_mtime() {
  auto dir = state::data_dir();
  if (!dir) return support::fail(dir.error());
  std::error_code ec;
  const auto time = fs::last_write_time(*dir / state::config_file_name, ec);
  if (ec) {
    support::Error error = platform::error_from_code(ec);
    if (platform::is_not_found(error)) return ConfigFileTime{};
    return support::fail(std::move(error));
  }
  return ConfigFileTime{time};
}

void forward_menu_event(platform::EventLoopProxy& proxy, MenuClick click) {
  // After the loop has ended the click has nowhere to go; it is dropped.
  (void)proxy.send(std::move(click));
}

void build_tray(TrayApp& app, platform::ActiveLoop& loop) {
  if (app.notify_icon) return;
  if (auto s = build_tray_steps(app, loop); !s) {
    app.last_error = s.error().display();
    log::error(tray_log_target, "failed to initialize tray icon", {{"error", s.error()}});
    loop.exit();
    return;
  }
  report_tray_icon_ready(app);
  if (!app.icon_ready) {
    log::warn(tray_log_target, "no notification area is available yet; the tray icon appears when one starts",
              {{"assets", support::utf8(app.assets_dir)}});
  }
}

void report_tray_icon_ready(TrayApp& app) {
  if (app.icon_ready || !app.notify_icon || !app.notify_icon->has_notification_area()) return;
  app.icon_ready = true;
  log::info(tray_log_target, "Nudgelet tray icon ready", {{"assets", support::utf8(app.assets_dir)}});
}

void handle_user_event(TrayApp& app, platform::ActiveLoop& loop, const MenuClick& click) {
  if (auto s = handle_menu_event(app, loop, click); !s) {
    log::error(tray_log_target, "failed to handle tray menu event", {{"error", s.error()}});
  }
}

void on_loop_exit(TrayApp& app) {
  close_pairing_popup(app);
  signal_server_stop(app.server);
}

void dispatch_loop_event(TrayApp& app, platform::ActiveLoop& loop, const platform::LoopEvent& event) {
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, platform::LoopStarted>) {
          build_tray(app, loop);
        } else if constexpr (std::is_same_v<E, platform::WindowEventFor>) {
          handle_popup_window_event(app, e.window, e.event);
        } else if constexpr (std::is_same_v<E, platform::MenuClick>) {
          handle_user_event(app, loop, e);
        } else if constexpr (std::is_same_v<E, platform::AboutToWait>) {
          housekeeping_tick(app, loop);
        } else if constexpr (std::is_same_v<E, platform::LoopExiting>) {
          on_loop_exit(app);
        } else if constexpr (std::is_same_v<E, platform::EndSignal>) {
          // The same end as "Quit Nudgelet": the server gets its graceful stop, main releases the lock.
          log::info(tray_log_target, "Nudgelet quit requested by a signal", {{"signal", std::string(e.name)}});
          loop.exit();
        }
      },
      event);
}

Status run_tray(const platform::Platform& platform, const state::SharedConfig& config, const TrayOptions& options) {
  auto assets = state::assets_dir();
  if (!assets) return support::fail(assets.error());
  std::error_code ec;
  fs::create_directories(*assets, ec);
  if (ec) return support::fail(platform::error_from_code(ec));

  state::SharedDevices devices(state::load_devices());
  const ServerLauncher launcher = options.launcher ? *options.launcher : default_server_launcher(platform);
  const std::shared_ptr<const support::Clock> clock = options.clock ? options.clock : support::steady_clock();

  TrayApp app(platform, config, devices);
  app.server = start_server(config, devices, launcher);
  app.assets_dir = *assets;
  app.launcher = launcher;
  app.clock = clock;
  app.next_tick = clock->now() + housekeeping_interval;

  auto mtime = config_file_mtime();
  if (!mtime) return support::fail(mtime.error());
  app.config_mtime = *mtime;

  platform::DesktopShell& shell = platform.desktop_shell;
  auto loop = shell.create_event_loop();
  if (!loop) return support::fail(loop.error());

  std::shared_ptr<platform::EventLoopProxy> proxy = (*loop)->proxy();
  shell.set_menu_click_handler([proxy](MenuClick click) { forward_menu_event(*proxy, std::move(click)); });
  // The process ends right after this, as on any error of the run: the server is told to stop
  // but not waited for.
  shell.set_display_lost_handler([&app](const support::Error&) { signal_server_stop(app.server); });

  const Status ran = (*loop)->run(
      [&app](platform::ActiveLoop& active, const platform::LoopEvent& event) { dispatch_loop_event(app, active, event); });
  shell.set_menu_click_handler({});
  shell.set_display_lost_handler({});
  if (!ran) return ran;

  if (app.last_error) {
    std::string error = std::move(*app.last_error);
    app.last_error.reset();
    signal_server_stop(app.server);
    return support::fail(std::move(error));
  }
  if (auto error = stop_server(app.server)) return support::fail(std::move(*error));
  return {};
}

}  // namespace nudgelet::shell
