// The desktop helpers on Windows: the HKCU Run value, the session's named mutex, uxtheme's dark
// context menus, MessageBoxW and the extended-length final path name for explorer.exe.
#include <windows.h>

#include <string>

#include "platform/win32/backends.hpp"
#include "platform/win32/desktop_integration.hpp"
#include "platform/win32/os_win_error.hpp"

namespace nudgelet::platform::win32 {

namespace {

using support::fail;

// The start-up entry is a value under this key of HKEY_CURRENT_USER; it holds the executable
// path in double quotes.
constexpr const wchar_t* run_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The named mutex in the session's namespace.
constexpr const wchar_t* single_instance_mutex_name = L"Local\\Nudgelet-Companion-SingleInstance-BA6C6A3E";

// uxtheme.dll exports, by ordinal: 135 takes the preferred app mode (2 asks for dark), 136
// flushes the menu themes.
constexpr std::uint16_t set_preferred_app_mode_ordinal = 135;
constexpr std::uint16_t flush_menu_themes_ordinal = 136;
constexpr int app_mode_dark = 2;

constexpr UINT confirm_dialog_style = MB_YESNO | MB_ICONWARNING | MB_SETFOREGROUND | MB_TOPMOST;
static_assert(confirm_dialog_style == 0x50034);

support::Error status_error(std::string_view what, std::uint32_t status) {
  return support::Error::other(std::string(what) + ": error " + std::to_string(status));
}

class MutexHandle final : public InstanceLock::Handle {
 public:
  explicit MutexHandle(HANDLE handle) : handle_(handle) {}
  ~MutexHandle() override { CloseHandle(handle_); }
  MutexHandle(const MutexHandle&) = delete;
  MutexHandle& operator=(const MutexHandle&) = delete;

 private:
  HANDLE handle_;
};

using SetPreferredAppMode = int(WINAPI*)(int mode);
using FlushMenuThemes = void(WINAPI*)();

template <class Function>
Function export_by_ordinal(HMODULE library, std::uint16_t ordinal) {
  // An ordinal travels in the low word of the name pointer.
  const auto* name = reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(ordinal));
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}

class WindowsDesktopIntegration final : public DesktopIntegration {
 public:
  support::Status set_launch_on_startup(bool enabled, const std::filesystem::path& executable) override {
    return run_value_outcome(enabled, apply_run_value(enabled, executable));
  }

  support::Result<std::optional<InstanceLock>> acquire_single_instance() override {
    HANDLE mutex = CreateMutexW(nullptr, FALSE, single_instance_mutex_name);
    const DWORD code = GetLastError();
    if (mutex == nullptr) return fail(windows_error(code));
    if (code == ERROR_ALREADY_EXISTS) {
      CloseHandle(mutex);
      return std::optional<InstanceLock>();
    }
    return std::optional<InstanceLock>(InstanceLock(std::make_unique<MutexHandle>(mutex)));
  }

  bool enable_dark_menus() override {
    HMODULE uxtheme = LoadLibraryExW(L"uxtheme.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (uxtheme == nullptr) return false;
    auto set_mode = export_by_ordinal<SetPreferredAppMode>(uxtheme, set_preferred_app_mode_ordinal);
    auto flush = export_by_ordinal<FlushMenuThemes>(uxtheme, flush_menu_themes_ordinal);
    if (set_mode != nullptr) set_mode(app_mode_dark);
    if (flush != nullptr) flush();
    FreeLibrary(uxtheme);
    return set_mode != nullptr;
  }

  Answer show_yes_no_dialog(std::string_view caption, std::string_view text) override {
    const std::wstring wide_caption = widen(caption);
    const std::wstring wide_text = widen(text);
    return message_box_answer(MessageBoxW(nullptr, wide_text.c_str(), wide_caption.c_str(), confirm_dialog_style));
  }

  support::Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) override {
    // Folders open only with backup semantics; no access right is needed to ask for the name.
    HANDLE file = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return fail(last_error());
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
      const DWORD n = GetFinalPathNameByHandleW(file, name.data(), static_cast<DWORD>(name.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
      if (n == 0) {
        support::Error error = last_error();
        CloseHandle(file);
        return fail(error);
      }
      if (n < name.size()) {
        name.resize(n);
        break;
      }
      name.resize(n);  // n is the size needed, terminator included
    }
    CloseHandle(file);
    return std::filesystem::path(name);
  }

  std::string file_manager_program() const override { return "explorer.exe"; }

 private:
  // Writes or deletes the Run value; what each registry call reported.
  static RunValueSteps apply_run_value(bool enabled, const std::filesystem::path& executable) {
    RunValueSteps steps;
    HKEY key = nullptr;
    steps.open_status = static_cast<std::uint32_t>(RegCreateKeyExW(HKEY_CURRENT_USER, run_key, 0, nullptr,
                                                                   REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr,
                                                                   &key, nullptr));
    if (steps.open_status != 0) return steps;
    const std::wstring value_name = widen(startup_entry_name);
    if (enabled) {
      const std::wstring data = L"\"" + executable.wstring() + L"\"";
      const auto bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));  // the NUL included
      steps.change_status = static_cast<std::uint32_t>(
          RegSetValueExW(key, value_name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()), bytes));
    } else {
      steps.change_status = static_cast<std::uint32_t>(RegDeleteValueW(key, value_name.c_str()));
    }
    steps.close_status = static_cast<std::uint32_t>(RegCloseKey(key));
    return steps;
  }
};

}  // namespace

support::Status run_value_outcome(bool enabled, const RunValueSteps& steps) {
  constexpr auto value_not_found = static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND);
  if (steps.open_status != 0)
    return fail(status_error("failed to open the Nudgelet startup registry key", steps.open_status));
  if (steps.close_status != 0)
    return fail(status_error("failed to close the Nudgelet startup registry key", steps.close_status));
  if (enabled && steps.change_status != 0)
    return fail(status_error("failed to enable Nudgelet startup registration", steps.change_status));
  if (!enabled && steps.change_status != 0 && steps.change_status != value_not_found)
    return fail(status_error("failed to disable Nudgelet startup registration", steps.change_status));
  return {};
}

Answer message_box_answer(int result) {
  if (result == IDYES) return Answer::Yes;
  return result == 0 ? Answer::NotShown : Answer::No;
}

std::unique_ptr<DesktopIntegration> make_desktop_integration() { return std::make_unique<WindowsDesktopIntegration>(); }

}  // namespace nudgelet::platform::win32
