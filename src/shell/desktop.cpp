#include "shell/desktop.hpp"

#include <string>
#include <vector>

#include "control/power.hpp"
#include "platform/os_files.hpp"
#include "support/text.hpp"

namespace nudgelet::shell {

namespace {

support::Error status_error(std::string_view what, std::uint32_t status) {
  return support::Error::other(std::string(what) + ": error " + std::to_string(status));
}

}  // namespace

support::Status startup_registration_outcome(bool enabled, const platform::StartupEntrySteps& steps) {
  if (steps.open_status != 0)
    return support::fail(status_error("failed to open the Nudgelet startup registry key", steps.open_status));
  // A failed close replaces whatever the change reported.
  if (steps.close_status != 0)
    return support::fail(status_error("failed to close the Nudgelet startup registry key", steps.close_status));
  if (enabled && steps.change_status != 0) {
    return support::fail(status_error("failed to enable Nudgelet startup registration", steps.change_status));
  }
  if (!enabled && steps.change_status != 0 && steps.change_status != platform::startup_status_not_found) {
    return support::fail(status_error("failed to disable Nudgelet startup registration", steps.change_status));
  }
  return {};
}

support::Status sync_startup_registration(platform::DesktopIntegration& desktop, bool enabled) {
  auto executable = platform::current_exe();
  if (!executable) return support::fail(support::Error::other(executable.error().display()));
  return startup_registration_outcome(enabled, desktop.apply_startup_entry(enabled, *executable));
}

support::Result<std::optional<platform::InstanceLock>> acquire_single_instance(platform::DesktopIntegration& desktop) {
  return desktop.acquire_single_instance();
}

bool enable_dark_menus(platform::DesktopIntegration& desktop) { return desktop.enable_dark_menus(); }

bool confirm_dialog(platform::DesktopIntegration& desktop, std::string_view caption, std::string_view text) {
  return desktop.show_yes_no_dialog(caption, text) == platform::dialog_answer_yes;
}

support::Status open_in_explorer(platform::DesktopIntegration& desktop, platform::ProcessRunner& runner,
                                 const std::filesystem::path& path) {
  auto canonical = desktop.canonical_path(path);
  const std::filesystem::path& target = canonical ? *canonical : path;
  return control::run_program(runner, desktop.file_manager_program(), {support::utf8(target)});
}

}  // namespace nudgelet::shell
