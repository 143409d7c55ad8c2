#pragma once
// The desktop facilities the shell relies on: the start-up entry, the single-instance lock, dark
// context menus, the yes/no dialog and the file manager. Backends report raw facts (OS status
// codes, dialog answers); the results the program acts on are settled in shell/desktop.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace nudgelet::platform {

// --- Start-up registration ------------------------------------------------------------------
// Windows keeps the entry as a value under this key of HKEY_CURRENT_USER; the value holds the
// executable path in double quotes.
inline constexpr std::wstring_view startup_run_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view startup_entry_name = "Nudgelet Companion";
// Status of a delete that found no entry (ERROR_FILE_NOT_FOUND); it counts as success.
inline constexpr std::uint32_t startup_status_not_found = 2;

// What each step of writing or deleting the start-up entry reported: 0 for success, otherwise the
// OS status code (a registry status on Windows, an errno value elsewhere).
struct StartupEntrySteps {
  std::uint32_t open_status = 0;    // opening, creating when missing, the place the entry lives
  std::uint32_t change_status = 0;  // writing or deleting the entry; not tried when opening failed
  std::uint32_t close_status = 0;   // closing that place; not tried when opening failed
  bool operator==(const StartupEntrySteps&) const = default;
};

// --- Single instance ------------------------------------------------------------------------
// Windows: the named mutex in the session's namespace. Elsewhere the same name, after "Local\",
// names the lock file.
inline constexpr std::wstring_view single_instance_mutex_name = L"Local\\Nudgelet-Companion-SingleInstance-BA6C6A3E";
inline constexpr std::string_view single_instance_lock_name = "Nudgelet-Companion-SingleInstance-BA6C6A3E";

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

// --- Dark menus -----------------------------------------------------------------------------
// uxtheme.dll exports, by ordinal: 135 takes the preferred app mode (2 asks for dark), 136
// flushes the menu themes.
inline constexpr std::uint16_t uxtheme_set_preferred_app_mode_ordinal = 135;
inline constexpr std::uint16_t uxtheme_flush_menu_themes_ordinal = 136;
inline constexpr int uxtheme_app_mode_dark = 2;

// --- Yes/no dialog --------------------------------------------------------------------------
// MB_YESNO | MB_ICONWARNING | MB_SETFOREGROUND | MB_TOPMOST.
inline constexpr std::uint32_t confirm_dialog_style = 0x50034;
// The dialog's answer codes (IDYES, IDNO); 0 when the dialog could not be shown.
inline constexpr int dialog_answer_yes = 6;
inline constexpr int dialog_answer_no = 7;
inline constexpr int dialog_answer_failed = 0;

class DesktopIntegration {
 public:
  virtual ~DesktopIntegration() = default;

  // Writes the start-up entry that starts `executable` at log-in (every time, also when it is
  // already the same), or deletes it.
  virtual StartupEntrySteps apply_startup_entry(bool enabled, const std::filesystem::path& executable) = 0;

  // The lock, none when another process of this user session holds it, or the OS error.
  virtual support::Result<std::optional<InstanceLock>> acquire_single_instance() = 0;

  // Asks for dark context menus in this process; whether the dark-mode export was found and called.
  virtual bool enable_dark_menus() = 0;

  // Shows a modal yes/no warning dialog and blocks until it is answered; the answer code.
  virtual int show_yes_no_dialog(std::string_view caption, std::string_view text) = 0;

  // The path as the file system resolves it (Windows: the extended-length final path name).
  virtual support::Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) = 0;
  // The program that opens a folder given as its one argument.
  virtual std::string file_manager_program() const = 0;
};

}  // namespace nudgelet::platform
