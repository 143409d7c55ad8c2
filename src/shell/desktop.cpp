#include "shell/desktop.hpp"

#include <string>

#include "control/power.hpp"
#include "platform/os_files.hpp"
#include "platform/services.hpp"

namespace nudgelet::shell {

namespace {

support::Error unavailable() { return support::Error::other("desktop integration is not available"); }

}  // namespace

support::Status sync_startup_registration(bool enabled) {
  platform::DesktopIntegration* desktop = platform::services().desktop;
  if (desktop == nullptr) return support::fail(unavailable());
  auto executable = platform::current_exe();
  if (!executable) return support::fail(support::Error::other(executable.error().display()));
  return desktop->set_launch_on_startup(enabled, *executable);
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
  return desktop != nullptr && desktop->show_yes_no_dialog(caption, text) == platform::Answer::Yes;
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
