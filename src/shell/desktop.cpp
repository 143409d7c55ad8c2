#include "shell/desktop.hpp"

#include <string>
#include <vector>

#include "control/power.hpp"
#include "platform/os_files.hpp"
#include "platform/services.hpp"

namespace nudgelet::shell {

namespace {

support::Error unavailable() { return support::Error::other("desktop integration is not available"); }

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

support::Status sync_startup_registration(bool enabled) {
  platform::DesktopIntegration* desktop = platform::services().desktop;
  if (desktop == nullptr) return support::fail(unavailable());
  auto executable = platform::current_exe();
  if (!executable) return support::fail(support::Error::other(executable.error().display()));
  return startup_registration_outcome(enabled, desktop->apply_startup_entry(enabled, *executable));
}

support::Result<std::optional<platform::InstanceLock>> acquire_single_instance() {
  platform::DesktopIntegration* desktop = platform::services().desktop;
  if (desktop == nullptr) return support::fail(unavailable());
  return desktop->acquire_single_instance();
}

bool enable_dark_menus() {
  platform::DesktopIntegration* desktop = platform::services().desktop;
  return desktop != nullptr && desktop->enable_dark_menus();
}

bool confirm_dialog(std::string_view caption, std::string_view text) {
  platform::DesktopIntegration* desktop = platform::services().desktop;
  return desktop != nullptr && desktop->show_yes_no_dialog(caption, text) == platform::dialog_answer_yes;
}

support::Status open_in_explorer(const std::filesystem::path& path) {
  platform::DesktopIntegration* desktop = platform::services().desktop;
  if (desktop == nullptr) return support::fail(unavailable());
  auto canonical = desktop->canonical_path(path);
  const std::filesystem::path& target = canonical ? *canonical : path;
  const std::u8string text = target.u8string();  // UTF-8 on every platform, as run_program expects
  return control::run_program(desktop->file_manager_program(), {std::string(text.begin(), text.end())});
}

}  // namespace nudgelet::shell
