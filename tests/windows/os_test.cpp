// Files, random bytes and errors on real Win32 calls.
#include <windows.h>
#include <gtest/gtest.h>

#include "platform/os_files.hpp"
#include "platform/win32/os_win_error.hpp"
#include "support/ids.hpp"

namespace nudgelet::platform {
namespace {

fs::path temp_folder() {
  fs::path dir = fs::temp_directory_path() / ("nudgelet-win-" + *support::new_uuid_v4());
  fs::create_directories(dir);
  return dir;
}

TEST(WindowsFiles, WriteFlushRenameAndRead) {
  fs::path dir = temp_folder();
  fs::path a = dir / "a.tmp", b = dir / "b.json";
  ASSERT_TRUE(write_file(a, "hello", CreateMode::CreateNew, true));
  EXPECT_FALSE(write_file(a, "again", CreateMode::CreateNew, false));  // create-new refuses an existing file
  ASSERT_TRUE(rename_over(a, b));
  ASSERT_TRUE(write_file(a, "newer", CreateMode::CreateOrTruncate, false));
  ASSERT_TRUE(rename_over(a, b));
  auto text = read_file(b, 1 << 20);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "newer");
  auto missing = read_file(dir / "missing" / "x", 1 << 20);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is_not_found(missing.error()));
  EXPECT_EQ(missing.error().kind(), support::ErrorKind::NotFound);
  fs::remove_all(dir);
}

TEST(WindowsFiles, AppdataDecidesTheDataFolderBase) {
  SetEnvironmentVariableW(L"APPDATA", L"C:\\Users\\someone\\AppData\\Roaming");
  auto base = data_dir_base();
  ASSERT_TRUE(base);
  EXPECT_EQ(base->wstring(), L"C:\\Users\\someone\\AppData\\Roaming");
  SetEnvironmentVariableW(L"APPDATA", nullptr);
  auto none = data_dir_base();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "APPDATA is not set");
}

TEST(WindowsErrors, CarryCodeAndSystemText) {
  support::Error e = win32::windows_error(ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(e.os_code(), 2);
  EXPECT_NE(e.display().find("(os error 2)"), std::string::npos);
  EXPECT_EQ(e.debug().rfind("Os { code: 2, kind: NotFound, message: ", 0), 0u);
}

TEST(WindowsRandom, UuidsFromTheSystemSource) {
  auto a = support::new_uuid_v4(), b = support::new_uuid_v4();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ((*a)[14], '4');
}

}  // namespace
}  // namespace nudgelet::platform
