#pragma once
// The tray application: the notification-area icon and its menu, the UI event loop on the main
// thread and TrayApp, the state every tray handler shares, which only its own members change.
// What they show is worded in status.hpp, what the menu actions do to the stored state is in
// actions.hpp, the configuration watch in config_watch.hpp, the pairing QR window in popup.hpp
// and the server run in supervisor.hpp.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop_shell.hpp"
#include "platform/platform.hpp"
#include "shell/config_watch.hpp"
#include "shell/popup/popup.hpp"
#include "shell/status.hpp"
#include "shell/supervisor.hpp"
#include "shell/tray_config.hpp"
#include "shell/tray_log.hpp"
#include "state/app_config.hpp"
#include "state/devices.hpp"
#include "support/clock.hpp"
#include "support/error.hpp"

namespace nudgelet::shell {

using platform::MenuClick;

// The handles that build_tray keeps of the menu it built.
struct TrayMenu {
  std::string qr_code_id;
  std::string restart_id;
  std::string rotate_token_id;
  std::string launch_on_startup_id;
  std::string open_data_folder_id;
  std::string reset_id;
  std::string quit_id;
  std::shared_ptr<platform::MenuItem> status_item;
  std::shared_ptr<platform::CheckMenuItem> launch_on_startup_item;
  std::shared_ptr<platform::Submenu> devices_submenu;
};

// The tray's state; one per run, used only on the main thread.
class TrayApp {
 public:
  // The state run_tray starts the loop with: the data folder, the running server, the assets
  // folder, the configuration file's watch, the clock that times the housekeeping; everything
  // else empty.
  TrayApp(const platform::Platform& platform, std::filesystem::path data_dir, state::SharedConfig config,
          state::SharedDevices devices, ServerHandle server, std::filesystem::path assets_dir,
          std::shared_ptr<ConfigWatch> config_watch,
          std::shared_ptr<const support::Clock> clock = support::steady_clock());

  // The handler of every callback of the event loop.
  void dispatch_loop_event(platform::ActiveLoop& loop, const platform::LoopEvent& event);

  // Creates the icon and its menu (once); a failure is recorded in last_error and ends the loop.
  void build_tray(platform::ActiveLoop& loop);
  // Runs the clicked item's action; a failure is logged and the loop goes on.
  void handle_user_event(platform::ActiveLoop& loop, const MenuClick& click);
  // Closes the popup and sends the stop signal to a running server (without waiting).
  void on_loop_exit();
  // Sends a running server its stop signal without waiting (the display is gone).
  void signal_server_stop();
  // The end of the run after the loop: with a recorded error, the server is told to stop and the
  // run ends with that error; otherwise the server is stopped and waited for, and the run ends
  // with its result.
  support::Status finish();

  // Logs "Nudgelet tray icon ready" the first time a notification area is there to show the icon.
  // Before that (a tray host that starts after this program) the icon waits for one, and build_tray
  // has logged a warning instead. Called by build_tray and by the housekeeping.
  void report_tray_icon_ready();

  // "{device_name} — {state}" or "{device_name} — Error: {e}"; "Status unavailable (see logs)"
  // when the configuration cannot be read.
  std::string status_line() const;
  // Sets the status item's text and the launch check mark from the configuration, and the icon's
  // tooltip "Nudgelet Companion\n{status}\n{address}".
  support::Status refresh_tray_status();
  // Rebuilds the submenu with one "Revoke \"LABEL\"" item per paired phone (or the placeholder)
  // when the registry's list differs from the one shown. New items come from the running loop.
  support::Status refresh_devices_menu(platform::ActiveLoop& loop);

  // The loop is about to sleep: once a second the server watch, the configuration-file watch, the
  // status line and tooltip when the configuration in memory differs from the one they show (an
  // approval changes it without the file watch noticing), and the device submenu; on every call
  // the popup's click-outside poll and the next wake-up.
  void housekeeping_tick(platform::ActiveLoop& loop);

  // Runs the action of the clicked item; a click before the menu exists, or matching no item,
  // does nothing. Declined dialogs end the action successfully.
  support::Status handle_menu_event(platform::ActiveLoop& loop, const MenuClick& click);

  // The "QR Code" action: closes an open popup instead; otherwise opens one (issuing a new
  // pairing code) or fails with an error whose display text the caller logs. A failed opening
  // leaves no window behind.
  support::Status open_pairing_popup(platform::ActiveLoop& loop);
  // Drops the popup if one is open.
  void close_pairing_popup();
  // Every window event of the loop: resize, close request, focus loss, Escape and redraw of the
  // popup's window; events of other windows, or while no popup is open, are ignored.
  void handle_popup_window_event(platform::WindowId window, const platform::WindowEvent& event);
  // The 16 ms poll while the popup is open: a new press outside it closes it.
  void poll_popup_click_outside(const platform::ActiveLoop& loop);

  const ServerHandle& server() const { return server_; }
  const DeviceMenuItems& device_items() const { return device_items_; }
  const std::optional<PairingPopup>& popup() const { return popup_; }
  const std::optional<TrayMenu>& menu() const { return menu_; }
  const std::optional<std::vector<state::PairedDevice>>& last_devices() const { return last_devices_; }
  const std::optional<std::string>& last_error() const { return last_error_; }
  support::Instant next_tick() const { return next_tick_; }
  const state::SharedConfig& config() const { return config_; }
  const state::SharedDevices& devices() const { return devices_; }
  ConfigFileTime config_mtime() const { return config_watch_->config_mtime(); }
  const std::shared_ptr<ConfigWatch>& config_watch() const { return config_watch_; }

 private:
  support::Status build_tray_steps(platform::ActiveLoop& loop);
  void watch_server();
  support::Status watch_config_file();
  support::Status refresh_status_if_config_changed();
  support::Status refresh_status_and_devices(platform::ActiveLoop& loop);
  support::Status restart_connection();
  support::Status rotate_token(platform::ActiveLoop& loop);
  support::Status toggle_launch_on_startup();
  support::Status reset_companion(platform::ActiveLoop& loop);
  support::Status revoke(platform::ActiveLoop& loop, const std::string& device_id);

  // The backends every tray handler acts through.
  platform::Platform platform_;
  // Where the configuration, the paired phones and the TLS identity are kept.
  std::filesystem::path data_dir_;
  ServerHandle server_;
  std::filesystem::path assets_dir_;
  DeviceMenuItems device_items_;
  std::unique_ptr<platform::TrayIcon> notify_icon_;
  std::optional<PairingPopup> popup_;
  std::optional<TrayMenu> menu_;
  // Whether "Nudgelet tray icon ready" has been logged: a notification area shows the icon.
  bool icon_ready_ = false;
  std::optional<std::vector<state::PairedDevice>> last_devices_;
  std::optional<std::string> last_error_;
  // The configuration the status line and tooltip were last made from.
  std::optional<state::AppConfig> shown_config_;
  support::Instant next_tick_{};
  state::SharedConfig config_;
  state::SharedDevices devices_;
  std::shared_ptr<ConfigWatch> config_watch_;
  std::shared_ptr<const support::Clock> clock_;
};

// How run_tray starts servers and tells the time; the program's defaults when left out.
struct TrayOptions {
  std::optional<ServerLauncher> launcher;  // none: default_server_launcher()
  std::shared_ptr<const support::Clock> clock = support::steady_clock();
  // How long the start-up load waits for a configuration file that another program holds open
  // without sharing it, before the program starts with the defaults in memory.
  support::Duration held_config_wait = std::chrono::seconds(5);
  // The data folder's configuration file as the start-up load left it; none: its stamp is read
  // when the tray starts (the start-up load read another file).
  std::optional<ConfigFileTime> config_mtime = std::nullopt;
  // The start-up load could not read that file (held): the watch reads it as soon as it can.
  bool config_unread = false;
};

// The desktop mode over the data folder `data_dir`: assets folder, device registry, server, event
// loop until Quit (or a tray icon that cannot be created). Ends with the recorded error, or the
// stopped server's result.
support::Status run_tray(const platform::Platform& platform, const std::filesystem::path& data_dir,
                         const state::SharedConfig& config,
                         const TrayOptions& options = {});

// The menu shell's click callback: posts the click into the loop; dropped when the loop is gone.
void forward_menu_event(platform::EventLoopProxy& proxy, MenuClick click);

}  // namespace nudgelet::shell
