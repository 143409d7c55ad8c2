#pragma once
// The desktop facilities the shell relies on: launching at log-in, the single-instance lock,
// dark context menus, the yes/no dialog and the file manager. Each backend carries them out with
// its own desktop's means and words its own failures.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace nudgelet::platform {

// The name the start-up entry goes by on every desktop.
inline constexpr std::string_view startup_entry_name = "Nudgelet Companion";

// The held lock; it is released when the last owner lets go of it (the handle is closed).
class InstanceLock {
 public:
  class Handle {
   public:
    virtual ~Handle() = default;
  };
  explicit InstanceLock(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
  InstanceLock(InstanceLock&&) noexcept = default;
  InstanceLock& operator=(InstanceLock&&) noexcept = default;
  // Lets go of the lock now rather than at destruction.
  void release() { handle_.reset(); }

 private:
  std::unique_ptr<Handle> handle_;
};

// The program that opens a folder, and whether its exit status says if it did. Explorer's does
// not: it hands the folder to the running shell and exits with status 1 after the window opened.
struct FileManager {
  std::string program;
  bool exit_status_tells_outcome = true;
  bool operator==(const FileManager&) const = default;
};

// How the user answered a yes/no dialog; NotShown when no dialog could be shown.
enum class Answer { Yes, No, NotShown };

class DesktopIntegration {
 public:
  virtual ~DesktopIntegration() = default;

  // Makes the desktop start `executable` at log-in (writing the entry every time, also when it
  // is already the same) or no longer; turning off what is not on succeeds. The failure's text
  // names what went wrong in this desktop's terms.
  virtual support::Status set_launch_on_startup(bool enabled, const std::filesystem::path& executable) = 0;

  // The lock, none when another process of this user session holds it, or the OS error.
  virtual support::Result<std::optional<InstanceLock>> acquire_single_instance() = 0;

  // Asks for dark context menus in this process; whether the desktop offered the switch.
  virtual bool enable_dark_menus() = 0;

  // Shows a modal yes/no warning dialog and blocks until it is answered.
  virtual Answer show_yes_no_dialog(std::string_view caption, std::string_view text) = 0;
  // Shows a modal warning with one OK button and blocks until it is closed: what the user is
  // told when something they asked for could not be done. NotShown when it could not be shown,
  // else Yes.
  virtual Answer show_notice_dialog(std::string_view caption, std::string_view text) = 0;

  // The path as the file system resolves it, in the form the file manager takes (Windows: the
  // final path name, in its ordinary form wherever it has one).
  virtual support::Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) = 0;
  // The program that opens a folder given as its one argument.
  virtual FileManager file_manager() const = 0;
};

}  // namespace nudgelet::platform
