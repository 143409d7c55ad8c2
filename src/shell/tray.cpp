/*
 * Runs the desktop mode: run_tray loads the device registry, starts the server through a
 * ServerHandle, builds a TrayApp and drives the platform event loop, which hands every loop event
 * to dispatch_loop_event. TrayApp builds the icon and menu when the loop starts, turns menu clicks
 * into actions on the stored configuration, the paired devices and the server, and on each
 * pre-sleep callback runs a timed housekeeping pass plus the popup's click-outside poll.
 * last_error_ links these paths: a failed build or the server watch sets it, the status line shows
 * it, "Restart Connection" clears it, and finish turns it into the run's result.
 */
#include "shell/tray.hpp"

#include <algorithm>
#include <system_error>
#include <type_traits>

#include "platform/os_files.hpp"
#include "shell/actions.hpp"
#include "shell/desktop.hpp"
#include "shell/housekeeping.hpp"
#include "shell/tray_icon.hpp"
#include "state/paths.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace nudgelet::shell {
namespace {

namespace fs = std::filesystem;
namespace log = support::log;
using support::Status;

}  // namespace

// A null clock falls back to the steady clock, so clock_ is never null and every later
// clock_->now() may dereference it.
TrayApp::TrayApp(const platform::Platform& platform, std::filesystem::path data_dir, state::SharedConfig config,
                 state::SharedDevices devices, ServerHandle server, std::filesystem::path assets_dir,
                 std::shared_ptr<ConfigWatch> config_watch, std::shared_ptr<const support::Clock> clock)
    : platform_(platform),
      data_dir_(std::move(data_dir)),
      server_(std::move(server)),
      assets_dir_(std::move(assets_dir)),
      config_(std::move(config)),
      devices_(std::move(devices)),
      config_watch_(std::move(config_watch)),
      clock_(clock ? std::move(clock) : support::steady_clock()) {
  // Set in the body, not the initializer list: next_tick_ is declared before clock_, so it would
  // be initialized while clock_ is still unconstructed. The first housekeeping pass therefore
  // comes one interval after construction.
  next_tick_ = clock_->now() + housekeeping_interval;
}

// --- the loop ----------------------------------------------------------------------------------

void TrayApp::dispatch_loop_event(platform::ActiveLoop& loop, const platform::LoopEvent& event) {
  // Each alternative is matched at compile time; an event type that matches none of the branches
  // gets an empty body and is ignored.
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, platform::LoopStarted>) {
          build_tray(loop);
        } else if constexpr (std::is_same_v<E, platform::WindowEventFor>) {
          handle_popup_window_event(e.window, e.event);
        } else if constexpr (std::is_same_v<E, platform::MenuClick>) {
          handle_user_event(loop, e);
        } else if constexpr (std::is_same_v<E, platform::AboutToWait>) {
          // Besides the timed housekeeping, this call also sets the loop's next wake-up, so every
          // pre-sleep callback must reach it.
          housekeeping_tick(loop);
        } else if constexpr (std::is_same_v<E, platform::LoopExiting>) {
          on_loop_exit();
        } else if constexpr (std::is_same_v<E, platform::EndSignal>) {
          // The same end as "Quit Nudgelet": the server gets its graceful stop, main releases the lock.
          log::info(tray_log_target, "Nudgelet quit requested by a signal", {{"signal", std::string(e.name)}});
          // Ending the loop makes run(...) return in run_tray, which then calls finish; that stops
          // the server and waits for its thread unless an error was recorded.
          loop.exit();
        }
      },
      event);
}

// Steps 2 to 9 of building the tray; the first failure is returned.
Status TrayApp::build_tray_steps(platform::ActiveLoop& loop) {
  // Read before any item exists, so an unreadable configuration fails the build without creating
  // anything.
  auto config = snapshot_config_for_tray(config_);
  if (!config) return support::fail(config.error());

  auto status_item = loop.create_item(status_line(), false);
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
  // The check mark starts from the stored setting; refresh_tray_status keeps it in step
  // afterwards.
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

  // The loop variable is a copy because initializer_list elements are const; moving that copy into
  // append hands over one reference while *launch and the others keep theirs for TrayMenu.
  for (std::shared_ptr<platform::MenuEntry> entry : std::initializer_list<std::shared_ptr<platform::MenuEntry>>{
           *launch, *rotate, *settings_separator, *open_folder, *reset}) {
    if (auto s = (*settings)->append(std::move(entry)); !s) return s;
  }
  auto status_separator = loop.create_separator();
  if (!status_separator) return support::fail(status_separator.error());
  auto quit_separator = loop.create_separator();
  if (!quit_separator) return support::fail(quit_separator.error());

  // Only the ids of the clickable items and the three entries changed later (status text, check
  // mark, devices submenu) are kept; the other entries live on only inside the menus.
  TrayMenu menu{(*qr_code)->id(),     (*restart)->id(), (*rotate)->id(), (*launch)->id(), (*open_folder)->id(),
                (*reset)->id(),       (*quit)->id(),    *status_item,    *launch,         *devices_submenu};

  auto context_menu = loop.create_menu();
  if (!context_menu) return support::fail(context_menu.error());
  for (std::shared_ptr<platform::MenuEntry> entry : std::initializer_list<std::shared_ptr<platform::MenuEntry>>{
           *status_item, *status_separator, *devices_submenu, *qr_code, *settings, *restart, *quit_separator,
           *quit}) {
    if (auto s = (*context_menu)->append(std::move(entry)); !s) return s;
  }

  // A missing or unreadable icon image fails the whole build, which then ends the loop.
  auto icon = load_tray_icon(platform_.images, assets_dir_);
  if (!icon) return support::fail(icon.error());
  auto tray_icon = loop.create_tray_icon(
      platform::TrayIconSpec{"Nudgelet Companion (" + config->device_name + ")", *context_menu, std::move(*icon)});
  if (!tray_icon) return support::fail(tray_icon.error());

  // menu_ and notify_icon_ are assigned only after every creation step has succeeded, so an
  // earlier failure leaves both empty and handle_menu_event ignores every click.
  menu_ = std::move(menu);
  notify_icon_ = std::move(*tray_icon);

  // This replaces the provisional tooltip and fills the devices submenu; its failure still fails
  // the build, although menu_ and notify_icon_ are already set.
  return refresh_status_and_devices(loop);
}

void TrayApp::build_tray(platform::ActiveLoop& loop) {
  // notify_icon_ is the once-only guard: a later LoopStarted leaves the built tray alone.
  if (notify_icon_) return;
  if (auto s = build_tray_steps(loop); !s) {
    // Recording the error makes finish return it instead of the server's result, and the status
    // line shows it.
    last_error_ = s.error().display();
    log::error(tray_log_target, "failed to initialize tray icon", {{"error", s.error()}});
    loop.exit();
    return;
  }
  report_tray_icon_ready();
  // report_tray_icon_ready sets icon_ready_ only when a notification area exists; otherwise each
  // housekeeping pass retries it.
  if (!icon_ready_) {
    log::warn(tray_log_target, "no notification area is available yet; the tray icon appears when one starts",
              {{"assets", support::utf8(assets_dir_)}});
  }
}

void TrayApp::report_tray_icon_ready() {
  // The icon_ready_ latch keeps the info line to a single log entry per run.
  if (icon_ready_ || !notify_icon_ || !notify_icon_->has_notification_area()) return;
  icon_ready_ = true;
  log::info(tray_log_target, "Nudgelet tray icon ready", {{"assets", support::utf8(assets_dir_)}});
}

void TrayApp::handle_user_event(platform::ActiveLoop& loop, const MenuClick& click) {
  // Action failures are only logged, not recorded in last_error_, so they neither end the run nor
  // change the status line.
  if (auto s = handle_menu_event(loop, click); !s) {
    log::error(tray_log_target, "failed to handle tray menu event", {{"error", s.error()}});
  }
}

void TrayApp::on_loop_exit() {
  close_pairing_popup();
  server_.signal_stop();
}

void TrayApp::signal_server_stop() { server_.signal_stop(); }

// Example: the server thread panics, the watch records "Nudgelet server thread panicked", and the
// user quits; finish returns that text as the run's error.
Status TrayApp::finish() {
  if (last_error_) {
    std::string error = std::move(*last_error_);
    // The moved-from optional is still engaged, so it is reset explicitly.
    last_error_.reset();
    server_.signal_stop();
    return support::fail(std::move(error));
  }
  // stop_server yields nothing for a handle already stopped (for instance after
  // notice_end_of_run), so a run the watch has already taken ends here successfully.
  if (auto error = server_.stop_server()) return support::fail(std::move(*error));
  return {};
}

// --- status line, tooltip and device submenu ---------------------------------------------------

std::string TrayApp::status_line() const {
  // Receives the snapshot result itself, not its value, so an unreadable configuration still
  // yields a line instead of an error.
  return format_status_line(snapshot_config_for_tray(config_), server_.running(), last_error_);
}

Status TrayApp::refresh_tray_status() {
  auto config = snapshot_config_for_tray(config_);
  if (!config) return support::fail(config.error());
  // One snapshot for the line, the tooltip and shown_config_, so what is remembered is what is shown.
  const std::string status = format_status_line(config, server_.running(), last_error_);
  if (menu_) {
    if (auto s = menu_->status_item->set_text(status); !s) return s;
    menu_->launch_on_startup_item->set_checked(config->launch_on_startup);
    log::debug(tray_log_target, "Nudgelet tray status shown", {{"status", status}});
  }
  if (notify_icon_) {
    if (auto s = notify_icon_->set_tooltip(format_tooltip(platform_.network, status, *config)); !s) return s;
  }
  // Stored only after the text and tooltip both succeeded; a failure keeps the old value, so
  // refresh_status_if_config_changed tries again on the next pass.
  shown_config_ = std::move(*config);
  return {};
}

Status TrayApp::refresh_devices_menu(platform::ActiveLoop& loop) {
  std::vector<state::PairedDevice> devices;
  {
    // A poisoned registry is read all the same.
    auto registry = devices_.lock();
    // Copied inside the block so the registry lock is released before any menu work.
    devices = registry->devices;
  }
  // Example: two phones shown, one revoked elsewhere; the lists differ and the submenu is rebuilt.
  // last_devices_ is set only after a successful fill, so the first refresh after the build and
  // any failed fill are redone.
  if (last_devices_ && state::device_lists_equal(*last_devices_, devices)) return {};
  if (!menu_) return {};
  // Also handed device_items_, the map from item ids to devices that handle_menu_event searches
  // for clicks.
  if (auto s = fill_devices_submenu(*menu_->devices_submenu, loop, devices, device_items_); !s) return s;
  last_devices_ = std::move(devices);
  return {};
}

// The first failure of the two refreshes.
Status TrayApp::refresh_status_and_devices(platform::ActiveLoop& loop) {
  // A failed status refresh skips the devices refresh.
  if (auto s = refresh_tray_status(); !s) return s;
  return refresh_devices_menu(loop);
}

// --- housekeeping ------------------------------------------------------------------------------

void TrayApp::housekeeping_tick(platform::ActiveLoop& loop) {
  // AboutToWait can come every popup poll, so this gate limits the watches and refreshes to one
  // pass per housekeeping_interval.
  if (clock_->now() >= next_tick_) {
    watch_server();
    // Each step's failure is only logged, so the later steps of the pass still run.
    if (auto s = watch_config_file(); !s) {
      log::error(tray_log_target, "failed to reload config changes from disk", {{"error", s.error()}});
    }
    if (auto s = refresh_status_if_config_changed(); !s) {
      log::error(tray_log_target, "failed to refresh the tray status", {{"error", s.error()}});
    }
    if (auto s = refresh_devices_menu(loop); !s) {
      log::error(tray_log_target, "failed to refresh the paired-devices menu", {{"error", s.error()}});
    }
    report_tray_icon_ready();
    // Measured from after the work, so a slow pass shifts the schedule instead of triggering
    // passes back to back.
    next_tick_ = clock_->now() + housekeeping_interval;
  }

  if (!popup_) {
    loop.wait_until(next_tick_);
    return;
  }
  const support::Instant soon = clock_->now() + popup_poll_interval;
  // Example: next tick 700 ms away with a popup open; the loop wakes after popup_poll_interval
  // instead, checks for an outside click and sleeps again until the next tick is due.
  loop.wait_until(std::min(soon, next_tick_));
  poll_popup_click_outside(loop);
}

// Records why a server run that ended by itself has ended.
void TrayApp::watch_server() {
  auto reason = server_.notice_end_of_run();
  if (!reason) return;
  // The reason stays in last_error_, so the status line shows it and finish ends the run with it
  // unless a manual restart clears it.
  last_error_ = std::move(*reason);
  if (auto s = refresh_tray_status(); !s) {
    log::error(tray_log_target, "failed to refresh Nudgelet server health", {{"error", s.error()}});
  }
}

// Applies a change of the configuration file on disk.
Status TrayApp::watch_config_file() {
  auto reload = config_watch_->reload_changed();
  if (!reload) return support::fail(reload.error());
  // An empty optional means the file has not changed since the last look.
  if (!*reload) return {};
  if (auto s = refresh_tray_status(); !s) return s;

  const ConfigReload& change = **reload;
  // Equal before and after values only update memory; different ones restart the server so that
  // the new run starts from the new settings.
  if (change.before == change.after) {
    log::info(tray_log_target, "Nudgelet config changed on disk, reloaded in memory");
  } else {
    log::info(tray_log_target, "Nudgelet config changed on disk, restarting server",
              {{"bind", change.after.bind},
               {"discovery_port", change.after.discovery_port},
               {"discovery_enabled", change.after.discovery_enabled}});
    server_.restart_server();
  }
  return {};
}

// An approval turns input and power commands on and saves the file, which then equals memory, so
// the file watch has nothing to reload; the status line and tooltip follow memory all the same.
Status TrayApp::refresh_status_if_config_changed() {
  auto config = snapshot_config_for_tray(config_);
  // An equal snapshot needs no refresh; an empty shown_config_ (no successful refresh yet) always
  // refreshes.
  if (!config || (shown_config_ && *shown_config_ == *config)) return {};  // unreadable: nothing to compare
  return refresh_tray_status();
}

// --- menu actions ------------------------------------------------------------------------------

Status TrayApp::handle_menu_event(platform::ActiveLoop& loop, const MenuClick& click) {
  // Clicks that arrive before the menu is built are ignored.
  if (!menu_) return {};
  const TrayMenu& menu = *menu_;
  const std::string& id = click.id;
  if (id == menu.qr_code_id) return open_pairing_popup(loop);
  if (id == menu.restart_id) return restart_connection();
  if (id == menu.rotate_token_id) return rotate_token(loop);
  if (id == menu.launch_on_startup_id) return toggle_launch_on_startup();
  if (id == menu.open_data_folder_id) return open_data_folder(platform_.desktop, platform_.processes, data_dir_);
  if (id == menu.reset_id) return reset_companion(loop);
  if (id == menu.quit_id) {
    log::info(tray_log_target, "Nudgelet quit requested from tray");
    loop.exit();
    return {};
  }
  for (const auto& [item_id, device_id] : device_items_) {
    if (item_id == id) {
      const std::string selected = device_id;  // the refresh after the revoke replaces device_items
      return revoke(loop, selected);
    }
  }
  return {};
}

Status TrayApp::restart_connection() {
  // The popup was opened from the current run's pairing state, which the restart replaces.
  close_pairing_popup();
  log::info(tray_log_target, "Nudgelet restarting the local server from the tray");
  server_.restart_server();
  // restart_server logs and drops a stop error, so any recorded error is cleared and the status
  // line reflects the new run.
  last_error_.reset();
  if (auto s = refresh_tray_status(); !s) return s;
  log::info(tray_log_target, "Nudgelet server restarted");
  return {};
}

Status TrayApp::rotate_token(platform::ActiveLoop& loop) {
  // A failure is shown in a dialog and also returned, so handle_user_event logs it too.
  auto token_length = rotate_token_and_revoke_phones(platform_.credential_store, *config_watch_, config_, devices_);
  if (!token_length) {
    notify_dialog(platform_.desktop, rotate_failed_caption, action_failed_text(token_length.error()));
    return support::fail(token_length.error());
  }
  // Only closed on success; a failed rotation leaves an open popup in place.
  close_pairing_popup();
  if (auto s = refresh_status_and_devices(loop); !s) return s;
  log::info(tray_log_target, "Nudgelet pairing token rotated; all paired phones revoked");
  log::info(tray_log_target, "new pairing token saved", {{"token_length", *token_length}});
  return {};
}

Status TrayApp::toggle_launch_on_startup() {
  // menu_ is dereferenced unchecked; this is reached only through handle_menu_event, which returns
  // early without a menu.
  auto enabled = switch_launch_on_startup(platform_.desktop, *config_watch_, config_, *menu_->launch_on_startup_item);
  if (!enabled) return support::fail(enabled.error());
  if (auto s = refresh_tray_status(); !s) return s;
  log::info(tray_log_target, "Nudgelet launch on startup updated", {{"enabled", *enabled}});
  return {};
}

Status TrayApp::reset_companion(platform::ActiveLoop& loop) {
  // A declined confirmation ends the action successfully with nothing changed.
  if (!confirm_dialog(platform_.desktop, reset_dialog_title, reset_dialog_text)) return {};
  close_pairing_popup();
  auto listeners_changed = reset_to_defaults(platform_, *config_watch_, config_, devices_);
  if (!listeners_changed) {
    notify_dialog(platform_.desktop, reset_failed_caption, action_failed_text(listeners_changed.error()));
    return support::fail(listeners_changed.error());
  }
  if (auto s = refresh_status_and_devices(loop); !s) return s;
  // Restarted only when the reset changed the listener settings, and after the refresh.
  if (*listeners_changed) server_.restart_server();
  log::info(tray_log_target, "Nudgelet Companion was reset to defaults from the tray");
  return {};
}

Status TrayApp::revoke(platform::ActiveLoop& loop, const std::string& device_id) {
  auto device = find_paired_device(devices_, device_id);
  // A device already gone (revoked by another path) needs no dialog; the refresh just drops its
  // stale item.
  if (!device) return refresh_devices_menu(loop);
  if (!confirm_dialog(platform_.desktop, revoke_dialog_title, revoke_dialog_text(device->name))) return {};
  revoke_paired_device(devices_, device_id);
  return refresh_devices_menu(loop);
}

// --- pairing QR popup --------------------------------------------------------------------------

Status TrayApp::open_pairing_popup(platform::ActiveLoop& loop) {
  // A second click on "QR Code" while the popup is open acts as a toggle and closes it.
  if (popup_) {
    close_pairing_popup();
    return {};
  }
  std::optional<platform::ScreenRect> icon_rect;
  std::optional<platform::NativeWindowHandle> owner;
  // Without an icon the popup gets no anchor rectangle and no owner window.
  if (notify_icon_) {
    icon_rect = notify_icon_->rect();
    owner = notify_icon_->window_handle();
  }
  auto snapshot = snapshot_config_for_tray(config_);
  if (!snapshot) return support::fail(snapshot.error());
  // pairing() is empty once the run has stopped, e.g. after the watch saw it end; the QR needs a
  // restart first.
  if (!server_.pairing()) return support::fail("Nudgelet server is not running; pairing QR is unavailable");
  auto opened = create_pairing_popup(loop, platform_.network, platform_.files, data_dir_, *snapshot, *server_.pairing(),
                                     icon_rect, owner);
  if (!opened) return support::fail(opened.error());
  popup_ = std::move(*opened);
  return {};
}

void TrayApp::close_pairing_popup() { popup_.reset(); }

void TrayApp::handle_popup_window_event(platform::WindowId window, const platform::WindowEvent& event) {
  // Events for other windows, or with no popup open, are ignored.
  if (!popup_ || popup_->window->id() != window) return;
  if (popup_window_event_closes(*popup_, event)) close_pairing_popup();
}

void TrayApp::poll_popup_click_outside(const platform::ActiveLoop& loop) {
  if (popup_ && popup_clicked_outside(*popup_, loop)) close_pairing_popup();
}

// --- the run -----------------------------------------------------------------------------------

void forward_menu_event(platform::EventLoopProxy& proxy, MenuClick click) {
  // After the loop has ended the click has nowhere to go; it is dropped.
  (void)proxy.send(std::move(click));
}

Status run_tray(const platform::Platform& platform, const std::filesystem::path& data_dir,
                const state::SharedConfig& config, const TrayOptions& options) {
  // The assets folder is created before anything else, so an error here leaves no server started.
  auto assets = state::assets_dir();
  if (!assets) return support::fail(assets.error());
  std::error_code ec;
  fs::create_directories(*assets, ec);
  if (ec) return support::fail(platform::error_from_code(ec));

  auto loaded_devices = state::load_devices(platform.files, data_dir);
  if (!loaded_devices) return support::fail(loaded_devices.error());
  state::SharedDevices devices(std::move(*loaded_devices));
  // A stamp handed over from the start-up load keeps changes made between that load and this point
  // visible to the watch.
  auto mtime = options.config_mtime ? support::Result<ConfigFileTime>(*options.config_mtime)
                                     : config_file_mtime(data_dir);
  if (!mtime) return support::fail(mtime.error());
  auto config_watch = std::make_shared<ConfigWatch>(platform, data_dir, config, *mtime, options.clock);
  if (options.config_unread) config_watch->read_file_when_free();
  ServerHandle server = start_server(
      config, devices, options.launcher ? *options.launcher : default_server_launcher(platform, data_dir, config_watch));
  TrayApp app(platform, data_dir, config, devices, std::move(server), *assets, config_watch, options.clock);

  platform::DesktopShell& shell = platform.desktop_shell;
  // The server is already running here; on a failure the returned handle is dropped with app,
  // which releases the stop sender and stops the run without waiting.
  auto loop = shell.create_event_loop();
  if (!loop) return support::fail(loop.error());

  std::shared_ptr<platform::EventLoopProxy> proxy = (*loop)->proxy();
  // The proxy is held by shared ownership in the handler, so it stays valid for as long as the
  // handler is registered.
  shell.set_menu_click_handler([proxy](MenuClick click) { forward_menu_event(*proxy, std::move(click)); });
  // The process ends right after this, as on any error of the run: the server is told to stop
  // but not waited for.
  shell.set_display_lost_handler([&app](const support::Error&) { app.signal_server_stop(); });

  // Captures app by reference: both handlers must be cleared before app is destroyed when run_tray
  // returns.
  const Status ran = (*loop)->run(
      [&app](platform::ActiveLoop& active, const platform::LoopEvent& event) { app.dispatch_loop_event(active, event); });
  // Cleared right after the loop, so no click or display-loss callback reaches the proxy or app
  // past this function.
  shell.set_menu_click_handler({});
  shell.set_display_lost_handler({});
  // A loop failure skips finish; the server is stopped only through dropping its handle.
  if (!ran) return ran;
  return app.finish();
}

}  // namespace nudgelet::shell
