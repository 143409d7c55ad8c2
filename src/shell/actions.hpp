#pragma once
// What the tray menu's actions do to the stored state: the pairing token, the launch-at-sign-in
// setting, the data folder, the reset to defaults and the paired phones, with the texts of their
// confirmation dialogs. The tray (tray.hpp) dispatches the clicks and does the rest of each
// action: the popup, the refreshes, the server and the log events that follow. The configuration
// lock and the registry lock are never held together; every save goes through the configuration
// watch (config_watch.hpp), so that it keeps an edit of the file not reloaded yet.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/credential_store.hpp"
#include "platform/desktop_integration.hpp"
#include "platform/desktop_shell.hpp"
#include "platform/platform.hpp"
#include "platform/process_runner.hpp"
#include "shell/config_watch.hpp"
#include "state/app_config.hpp"
#include "state/devices.hpp"
#include "support/error.hpp"

namespace nudgelet::shell {

inline constexpr std::string_view reset_dialog_title = "Reset Nudgelet Companion?";
inline constexpr std::string_view reset_dialog_text =
    "This clears the pairing token and all local Nudgelet settings on this computer, including which capabilities "
    "were approved for paired phones. Every phone will need to re-scan a fresh pairing code afterwards.\n\n"
    "This does not affect your Nudgelet mobile account or any cloud data.\n\nReset now?";
inline constexpr std::string_view revoke_dialog_title = "Revoke this phone?";
// The revoke dialog's text for a phone with this stored name.
std::string revoke_dialog_text(std::string_view device_name);

// The notices that tell the desktop user why "Rotate Pairing Token" or "Reset Companion..." failed.
inline constexpr std::string_view rotate_failed_caption = "Nudgelet Pairing Token Not Rotated";
inline constexpr std::string_view reset_failed_caption = "Nudgelet Companion Not Reset";
std::string action_failed_text(const support::Error& error);

// "Rotate Pairing Token" up to the tray's part, all or nothing: a new pairing token put in the
// credential store (outside every lock), the configuration saved with it, then every paired
// phone revoked on disk. When a step fails the steps before it are undone: the old token stays
// in use, where it was, and the phones stay paired. Returns the new token's length in bytes.
support::Result<std::size_t> rotate_token_and_revoke_phones(platform::CredentialStore& store, ConfigWatch& watch,
                                                            const state::SharedConfig& config,
                                                            const state::SharedDevices& devices);

// "Launch on Windows Startup" up to the status refresh: the start-up registration for the flipped
// setting first, then the setting saved. When the registration fails, `item` gets back the check
// mark of the old setting. Returns the new setting.
support::Result<bool> switch_launch_on_startup(platform::DesktopIntegration& desktop, ConfigWatch& watch,
                                               const state::SharedConfig& config, platform::CheckMenuItem& item);

// "Open Data Folder": the data folder (made when missing) in the file explorer.
support::Status open_data_folder(platform::DesktopIntegration& desktop, platform::ProcessRunner& runner,
                                 const std::filesystem::path& data_dir);

// "Reset Companion..." once confirmed, all or nothing as the rotation is: the defaults with a fresh
// token (the credential store changed outside every lock), saved, every paired phone removed on
// disk, then the start-up registration synced (a failure is only logged). Returns whether the
// listener settings changed, which calls for a server restart.
support::Result<bool> reset_to_defaults(const platform::Platform& platform, ConfigWatch& watch,
                                        const state::SharedConfig& config, const state::SharedDevices& devices);

// The paired phone with this id, from a copy of the registry's list.
std::optional<state::PairedDevice> find_paired_device(const state::SharedDevices& devices, std::string_view id);
// Removes the phone with this id, logging the revocation when one was removed.
void revoke_paired_device(const state::SharedDevices& devices, std::string_view id);

// The first device with exactly this id.
std::optional<state::PairedDevice> find_device_by_id(std::vector<state::PairedDevice> devices, std::string_view id);

}  // namespace nudgelet::shell
