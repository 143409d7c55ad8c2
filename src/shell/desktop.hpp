#pragma once
// The desktop helpers the shell calls: start-up registration, the single-instance lock, dark
// menus, the yes/no confirmation and opening a folder. Each is one blocking call on the caller's
// thread through the platform's desktop integration; none keeps state or logs.

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/desktop_integration.hpp"
#include "platform/process_runner.hpp"
#include "support/error.hpp"

namespace nudgelet::shell {

// Brings the start-up entry for the running executable in line with `enabled`.
support::Status sync_startup_registration(platform::DesktopIntegration& desktop, bool enabled);

// The lock to keep for the life of the program, none when another instance holds it, or the
// OS error ("<system message> (os error N)").
support::Result<std::optional<platform::InstanceLock>> acquire_single_instance(platform::DesktopIntegration& desktop);

// Whether dark context menus were switched on.
bool enable_dark_menus(platform::DesktopIntegration& desktop);

// True exactly when the user answered Yes; a dialog that cannot be shown counts as No.
bool confirm_dialog(platform::DesktopIntegration& desktop, std::string_view caption, std::string_view text);

// Tells the user what could not be done, in a warning with one OK button; blocks until it is
// closed. A notice that cannot be shown is passed over: the caller's log event remains.
void notify_dialog(platform::DesktopIntegration& desktop, std::string_view caption, std::string_view text);

// Opens the folder in the file manager (canonicalised, else as given) and waits for it. Its exit
// status counts only where the platform says it tells the outcome; else only a file manager that
// cannot be started fails.
support::Status open_in_explorer(platform::DesktopIntegration& desktop, platform::ProcessRunner& runner,
                                 const std::filesystem::path& path);

}  // namespace nudgelet::shell
