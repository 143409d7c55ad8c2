// The facts Windows decides the secure attention sequence on: the machine policy
// "SoftwareSASGeneration", the process token's UI access, and SendSAS of sas.dll, loaded only
// for the call and freed on every path.
#include <windows.h>

#include "platform/win32/backends.hpp"

namespace nudgelet::platform::win32 {

namespace {

constexpr const wchar_t* policy_key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
constexpr const wchar_t* policy_value = L"SoftwareSASGeneration";

using SendSasFunction = void(WINAPI*)(BOOL as_user);

class WindowsSecurityScreen final : public SecurityScreen {
 public:
  // "SoftwareSASGeneration" as a 32-bit number: 2 allows services, 3 also applications with UI
  // access; missing, unreadable or any other value keeps it off.
  bool policy_allows_software_sas() override {
    DWORD value = 0;
    DWORD size = sizeof value;
    const LSTATUS status =
        RegGetValueW(HKEY_LOCAL_MACHINE, policy_key, policy_value, RRF_RT_REG_DWORD, nullptr, &value, &size);
    return status == ERROR_SUCCESS && (value == 2 || value == 3);
  }

  bool has_ui_access() override {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    DWORD ui_access = 0;
    DWORD returned = 0;
    const BOOL read = GetTokenInformation(token, TokenUIAccess, &ui_access, sizeof ui_access, &returned);
    CloseHandle(token);
    return read && ui_access != 0;
  }

  SasCall send_sas() override {
    HMODULE library = LoadLibraryExW(L"sas.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (library == nullptr) return SasCall::LibraryMissing;
    auto send = reinterpret_cast<SendSasFunction>(reinterpret_cast<void*>(GetProcAddress(library, "SendSAS")));
    if (send == nullptr) {
      FreeLibrary(library);
      return SasCall::FunctionMissing;
    }
    send(TRUE);
    FreeLibrary(library);
    return SasCall::Sent;
  }
};

}  // namespace

std::unique_ptr<SecurityScreen> make_security_screen() { return std::make_unique<WindowsSecurityScreen>(); }

}  // namespace nudgelet::platform::win32
