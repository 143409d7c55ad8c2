/*
 * Forwards each shell request to the platform's desktop integration on the caller's thread. The
 * only logic added here is finding the running executable for start-up registration, comparing the
 * dialog answer with Yes, and, when opening a folder, canonicalising the path and choosing how to
 * judge the file manager's run.
 */
#include "shell/desktop.hpp"

#include <string>
#include <vector>

#include "control/power.hpp"
#include "platform/os_files.hpp"
#include "support/text.hpp"

namespace nudgelet::shell {

support::Status sync_startup_registration(platform::DesktopIntegration& desktop, bool enabled) {
  auto executable = platform::current_exe();
  // A failed executable lookup is passed on as a generic error carrying only its display text.
  if (!executable) return support::fail(support::Error::other(executable.error().display()));
  return desktop.set_launch_on_startup(enabled, *executable);
}

support::Result<std::optional<platform::InstanceLock>> acquire_single_instance(platform::DesktopIntegration& desktop) {
  return desktop.acquire_single_instance();
}

bool enable_dark_menus(platform::DesktopIntegration& desktop) { return desktop.enable_dark_menus(); }

bool confirm_dialog(platform::DesktopIntegration& desktop, std::string_view caption, std::string_view text) {
  return desktop.show_yes_no_dialog(caption, text) == platform::Answer::Yes;
}

void notify_dialog(platform::DesktopIntegration& desktop, std::string_view caption, std::string_view text) {
  (void)desktop.show_notice_dialog(caption, text);
}

support::Status open_in_explorer(platform::DesktopIntegration& desktop, platform::ProcessRunner& runner,
                                 const std::filesystem::path& path) {
  auto canonical = desktop.canonical_path(path);
  // When canonicalisation fails, the path is passed on unchanged rather than failing the open.
  const std::filesystem::path& target = canonical ? *canonical : path;
  const platform::FileManager manager = desktop.file_manager();
  const std::vector<std::string> arguments{support::utf8(target)};
  // When the platform vouches for the exit status, control::run_program's verdict is returned as
  // it is.
  if (manager.exit_status_tells_outcome) return control::run_program(runner, manager.program, arguments);
  // Only a file manager that cannot be started has failed.
  auto ran = runner.run(manager.program, arguments);
  if (!ran) return support::fail(ran.error());
  return {};
}

}  // namespace nudgelet::shell
