#pragma once
// The tray application: the notification-area icon and its menu, the UI event loop on the main
// thread and the state every tray handler shares (TrayApp). The status line and the submenu of
// paired phones are in status.hpp, the once-a-second housekeeping in housekeeping.hpp, the menu
// actions in actions.hpp and the pairing QR popup in popup.hpp.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/desktop_shell.hpp"
#include "platform/platform.hpp"
#include "shell/popup/popup.hpp"
#include "shell/supervisor.hpp"
#include "state/app_config.hpp"
#include "state/devices.hpp"
#include "support/clock.hpp"
#include "support/error.hpp"

namespace nudgelet::shell {

inline constexpr std::string_view tray_log_target = "nudgelet_companion::tray";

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

// The last-write time of the configuration file; absent when the file does not exist.
using ConfigFileTime = std::optional<std::filesystem::file_time_type>;

// The tray's state; one per run, used only on the main thread.
struct TrayApp {
  // The backends every tray handler acts through.
  platform::Platform platform;
  ServerHandle server;
  std::filesystem::path assets_dir;
  // (menu item id, device id), one per "Revoke" item, in submenu order.
  std::vector<std::pair<std::string, std::string>> device_items;
  std::unique_ptr<platform::TrayIcon> notify_icon;
  std::optional<PairingPopup> popup;
  std::optional<TrayMenu> menu;
  // Whether "Nudgelet tray icon ready" has been logged: a notification area shows the icon.
  bool icon_ready = false;
  std::optional<std::vector<state::PairedDevice>> last_devices;
  std::optional<std::string> last_error;
  support::Instant next_tick{};
  state::SharedConfig config;
  state::SharedDevices devices;
  ConfigFileTime config_mtime;
  // How servers are started (restarts included) and what "now" is.
  ServerLauncher launcher;
  std::shared_ptr<const support::Clock> clock = support::steady_clock();

  TrayApp(const platform::Platform& backends, state::SharedConfig shared_config, state::SharedDevices shared_devices)
      : platform(backends),
        config(std::move(shared_config)),
        devices(std::move(shared_devices)),
        launcher(default_server_launcher(backends)) {}
};

// How run_tray starts servers and tells the time; the program's defaults when left out.
struct TrayOptions {
  std::optional<ServerLauncher> launcher;  // none: default_server_launcher()
  std::shared_ptr<const support::Clock> clock = support::steady_clock();
};

// The desktop mode: assets folder, device registry, server, event loop until Quit (or a tray
// icon that cannot be created). Ends with the recorded error, or the stopped server's result.
support::Status run_tray(const platform::Platform& platform, const state::SharedConfig& config,
                         const TrayOptions& options = {});

// The menu shell's click callback: posts the click into the loop; dropped when the loop is gone.
void forward_menu_event(platform::EventLoopProxy& proxy, MenuClick click);

// Logs "Nudgelet tray icon ready" the first time a notification area is there to show the icon.
// Before that (a tray host that starts after this program) the icon waits for one, and build_tray
// has logged a warning instead. Called by build_tray and by the housekeeping.
void report_tray_icon_ready(TrayApp& app);

// The handler of every callback of the event loop.
void dispatch_loop_event(TrayApp& app, platform::ActiveLoop& loop, const platform::LoopEvent& event);

// Creates the icon and its menu (once); a failure is recorded in last_error and ends the loop.
void build_tray(TrayApp& app, platform::ActiveLoop& loop);
// Runs the clicked item's action; a failure is logged and the loop goes on.
void handle_user_event(TrayApp& app, platform::ActiveLoop& loop, const MenuClick& click);
// Closes the popup and sends the stop signal to a running server (without waiting).
void on_loop_exit(TrayApp& app);

// A copy of the configuration, or "failed to access application config".
support::Result<state::AppConfig> snapshot_config_for_tray(const state::SharedConfig& config);
// The last-write time of the configuration file in the data directory (absent: no file).
support::Result<ConfigFileTime> config_file_mtime();

}  // namespace nudgelet::shell
