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
  // The C++ library's own report of a path that is not there.
  std::error_code ec;
  (void)fs::last_write_time(dir / "missing" / "x", ec);
  ASSERT_TRUE(ec);
  EXPECT_TRUE(is_not_found(error_from_code(ec)));
  EXPECT_FALSE(is_not_found(error_from_code(std::make_error_code(std::errc::permission_denied))));
  fs::remove_all(dir);
}

// Only a regular file is read, never past its limit, and nothing waits: a pipe or a device (which
// a read could wait on for ever) is refused once open.
TEST(WindowsFiles, OnlyRegularFilesWithinTheLimitAreRead) {
  fs::path dir = temp_folder();
  ASSERT_TRUE(write_file(dir / "ten", "0123456789", CreateMode::CreateNew, false));
  EXPECT_EQ(read_file(dir / "ten", 10), "0123456789");
  EXPECT_EQ(read_file(dir / "ten", 9).error().kind(), support::ErrorKind::FileTooLarge);

  // 64 GiB that take no disk: refused by its size, not read.
  HANDLE big = CreateFileW((dir / "huge").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(big, INVALID_HANDLE_VALUE);
  DWORD ignored = 0;
  DeviceIoControl(big, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr);
  LARGE_INTEGER end{};
  end.QuadPart = 64LL << 30;
  ASSERT_TRUE(SetFilePointerEx(big, end, nullptr, FILE_BEGIN) && SetEndOfFile(big));
  CloseHandle(big);
  auto huge = read_file(dir / "huge", 1 << 20);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().display(), "file is larger than 1048576 bytes");

  auto folder = read_file(dir, 1 << 20);  // refused at the open, as access denied
  ASSERT_FALSE(folder);
  EXPECT_FALSE(is_not_found(folder.error()));
  EXPECT_FALSE(support::is_transient(folder.error().kind()));

  EXPECT_EQ(read_file(L"NUL", 1 << 20).error().display(), "not a regular file");

  const std::wstring pipe_name = L"\\\\.\\pipe\\nudgelet-test-" + win32::widen(*support::new_uuid_v4());
  HANDLE pipe = CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0,
                                 nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  auto from_pipe = read_file(pipe_name, 1 << 20);  // nobody ever writes to it
  CloseHandle(pipe);
  ASSERT_FALSE(from_pipe);
  EXPECT_EQ(from_pipe.error().display(), "not a regular file");
  fs::remove_all(dir);
}

// Out of descriptors or memory says nothing about the file being read.
TEST(WindowsErrors, ResourceShortagesAreTransient) {
  for (DWORD code : std::initializer_list<DWORD>{ERROR_TOO_MANY_OPEN_FILES, ERROR_NOT_ENOUGH_MEMORY, ERROR_OUTOFMEMORY,
                                                 ERROR_NO_SYSTEM_RESOURCES, ERROR_COMMITMENT_LIMIT, ERROR_OPERATION_ABORTED})
    EXPECT_TRUE(support::is_transient(win32::windows_error(code).kind())) << code;
  for (DWORD code : std::initializer_list<DWORD>{ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION, ERROR_FILE_NOT_FOUND,
                                                 ERROR_INVALID_FUNCTION})
    EXPECT_FALSE(support::is_transient(win32::windows_error(code).kind())) << code;
  EXPECT_EQ(win32::windows_error(ERROR_TOO_MANY_OPEN_FILES).kind(), support::ErrorKind::TooManyOpenFiles);
}

// Two last-write times 150 ms apart, within one second: the C++ library's time of mingw gives the
// whole second only, the stamp the FILETIME's 100 ns units. A rename keeps the stamp.
TEST(WindowsFiles, StampsTellTimesWithinOneSecondApart) {
  fs::path dir = temp_folder();
  const fs::path file = dir / "nudgelet.config.json";
  ASSERT_TRUE(write_file(file, "same size", CreateMode::CreateNew, false));
  auto set_time = [&](ULONGLONG ticks) {
    HANDLE h = CreateFileW(file.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FILETIME time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &time));
    CloseHandle(h);
  };
  const ULONGLONG second = 133'500'000'000'000'000ULL;  // a whole second in 2024
  set_time(second + 1'000'000);
  auto first = file_stamp(file);
  set_time(second + 2'500'000);
  auto later = file_stamp(file);
  ASSERT_TRUE(first && *first && later && *later);
  EXPECT_NE(**first, **later);
  EXPECT_EQ(later->value().write_time - first->value().write_time, 1'500'000);
  EXPECT_NE(later->value().file_id, 0u);

  ASSERT_TRUE(rename_over(file, dir / "moved.json"));
  EXPECT_EQ(*file_stamp(dir / "moved.json"), *later);
  EXPECT_EQ(*file_stamp(file), std::nullopt);
  fs::remove_all(dir);
}

// Another program's handle without sharing: the read is refused as busy, not as access denied,
// while the stamp is still read; nothing can be renamed over the file.
TEST(WindowsFiles, AFileHeldWithoutSharingIsBusy) {
  fs::path dir = temp_folder();
  const fs::path file = dir / "nudgelet.config.json";
  ASSERT_TRUE(write_file(file, "{}", CreateMode::CreateNew, false));
  auto before = file_stamp(file);
  HANDLE held = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  auto read = read_file(file, 1 << 20);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().os_code(), ERROR_SHARING_VIOLATION);
  EXPECT_TRUE(is_held_by_another_program(read.error()));
  EXPECT_FALSE(is_held_by_another_program(win32::windows_error(ERROR_ACCESS_DENIED)));
  EXPECT_TRUE(is_held_by_another_program(win32::windows_error(ERROR_LOCK_VIOLATION)));
  auto stamp = file_stamp(file);
  ASSERT_TRUE(stamp) << stamp.error().display();
  EXPECT_EQ(stamp->has_value(), true);
  EXPECT_EQ(stamp->value().write_time, before->value().write_time);
  ASSERT_TRUE(write_file(dir / "other", "x", CreateMode::CreateNew, false));
  auto renamed = rename_over(dir / "other", file);
  ASSERT_FALSE(renamed);
  EXPECT_TRUE(is_held_by_another_program(renamed.error())) << renamed.error().display();
  CloseHandle(held);
  ASSERT_TRUE(rename_over(dir / "other", file));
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
