// The facts of the secure attention sequence on real calls: the machine policy value in the
// test prefix's HKLM and the token's UI access.
#include <windows.h>
#include <gtest/gtest.h>

#include "platform/win32/backends.hpp"

namespace nudgelet::platform::win32 {
namespace {

constexpr const wchar_t* policy_key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";

void set_policy(std::optional<DWORD> value, DWORD type = REG_DWORD) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, policy_key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr), 0);
  if (value) {
    RegSetValueExW(key, L"SoftwareSASGeneration", 0, type, reinterpret_cast<const BYTE*>(&*value), sizeof *value);
  } else {
    RegDeleteValueW(key, L"SoftwareSASGeneration");
  }
  RegCloseKey(key);
}

TEST(WindowsSecurityScreen, OnlyThePolicyValues2And3AllowIt) {
  auto screen = make_security_screen();
  set_policy(std::nullopt);
  EXPECT_FALSE(screen->policy_allows_software_sas());
  for (DWORD value : {0u, 1u, 2u, 3u, 4u}) {
    set_policy(value);
    EXPECT_EQ(screen->policy_allows_software_sas(), value == 2 || value == 3) << value;
  }
  set_policy(3, REG_BINARY);  // not a REG_DWORD: unreadable
  EXPECT_FALSE(screen->policy_allows_software_sas());
  set_policy(std::nullopt);
}

TEST(WindowsSecurityScreen, AnOrdinaryProcessHasNoUiAccess) {
  EXPECT_FALSE(make_security_screen()->has_ui_access());
}

// SendSAS itself is not called here: Wine has no implementation of it and aborts the process.

}  // namespace
}  // namespace nudgelet::platform::win32
