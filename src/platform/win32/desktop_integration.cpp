// The desktop helpers on Windows: the HKCU Run value, the session's named mutex, uxtheme's dark
// context menus, MessageBoxW and the final path name for explorer.exe, in the ordinary form it
// takes (given the extended-length form, Explorer opens no window or the wrong one).
#include <windows.h>

#include <algorithm>
#include <array>
#include <cwctype>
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
constexpr UINT notice_dialog_style = MB_OK | MB_ICONWARNING | MB_SETFOREGROUND | MB_TOPMOST;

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

  Answer show_notice_dialog(std::string_view caption, std::string_view text) override {
    const std::wstring wide_caption = widen(caption);
    const std::wstring wide_text = widen(text);
    return MessageBoxW(nullptr, wide_text.c_str(), wide_caption.c_str(), notice_dialog_style) == 0 ? Answer::NotShown
                                                                                                      : Answer::Yes;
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
    return std::filesystem::path(ordinary_path_form(name));
  }

  // Explorer exits with status 1 once it has handed the folder to the running shell.
  FileManager file_manager() const override { return {"explorer.exe", false}; }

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

bool is_drive_letter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// Names the ordinary form reads as devices, with or without an extension ("nul.txt").
bool is_device_name(std::wstring_view component) {
  std::wstring stem(component.substr(0, component.find(L'.')));
  while (!stem.empty() && stem.back() == L' ') stem.pop_back();
  std::transform(stem.begin(), stem.end(), stem.begin(), [](wchar_t c) { return static_cast<wchar_t>(std::towupper(c)); });
  static constexpr std::array<std::wstring_view, 4> plain{L"CON", L"PRN", L"AUX", L"NUL"};
  if (std::find(plain.begin(), plain.end(), stem) != plain.end()) return true;
  return stem.size() == 4 && (stem.starts_with(L"COM") || stem.starts_with(L"LPT")) && stem[3] >= L'0' &&
         stem[3] <= L'9';
}

// Whether each component reads the same in the ordinary form: no trailing dot or blank (which it
// strips) and no device name.
bool components_survive(std::wstring_view path) {
  while (!path.empty()) {
    const std::size_t end = std::min(path.find(L'\\'), path.size());
    const std::wstring_view component = path.substr(0, end);
    if (!component.empty() && (component.back() == L'.' || component.back() == L' ' || is_device_name(component)))
      return false;
    path.remove_prefix(std::min(end + 1, path.size()));
  }
  return true;
}

}  // namespace

std::wstring ordinary_path_form(std::wstring_view path) {
  constexpr std::wstring_view extended = L"\\\\?\\";
  constexpr std::wstring_view unc = L"UNC\\";
  if (!path.starts_with(extended)) return std::wstring(path);
  const std::wstring_view rest = path.substr(extended.size());
  std::wstring ordinary;
  std::wstring_view components;
  if (rest.size() >= 3 && is_drive_letter(rest[0]) && rest[1] == L':' && rest[2] == L'\\') {
    ordinary = std::wstring(rest);  // C:\...
    components = rest.substr(3);
  } else if (rest.size() > unc.size() && std::equal(unc.begin(), unc.end(), rest.begin(), [](wchar_t a, wchar_t b) {
               return std::towupper(a) == std::towupper(b);
             })) {
    components = rest.substr(unc.size());
    ordinary = L"\\\\" + std::wstring(components);  // \\server\share\...
  } else {
    return std::wstring(path);  // a volume GUID path and the like: no ordinary form
  }
  // MAX_PATH counts the terminating NUL.
  if (ordinary.size() >= MAX_PATH || !components_survive(components)) return std::wstring(path);
  return ordinary;
}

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
