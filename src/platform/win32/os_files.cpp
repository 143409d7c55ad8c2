#include "platform/os_files.hpp"

#include <windows.h>

#include <algorithm>
#include <system_error>

#include "platform/win32/os_win_error.hpp"

namespace nudgelet::platform {

using support::Error;
using support::fail;
using win32::last_error;

support::Result<fs::path> data_dir_base() {
  DWORD n = GetEnvironmentVariableW(L"APPDATA", nullptr, 0);
  if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return fail(Error::other("APPDATA is not set"));
  std::wstring value(n, L'\0');
  DWORD got = GetEnvironmentVariableW(L"APPDATA", value.data(), n);
  value.resize(got);
  return fs::path(value);
}

support::Status create_private_dirs(const fs::path& dir) {
  // The per-user profile's own permissions already keep the folder private.
  std::error_code ec;
  if (dir.empty()) return {};
  fs::create_directories(dir, ec);
  if (ec) return fail(error_from_code(ec));
  return {};
}

support::Result<std::string> read_file(const fs::path& path, std::size_t limit) {
  // Without FILE_FLAG_BACKUP_SEMANTICS a folder is refused at the open, with access denied.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(last_error());
  struct Closer {
    HANDLE h;
    ~Closer() { CloseHandle(h); }
  } const open_file{h};

  // A pipe or a character device (NUL, CON, a serial port) could make ReadFile wait or never end.
  SetLastError(NO_ERROR);
  const DWORD type = GetFileType(h);
  if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) return fail(last_error());
  if (type != FILE_TYPE_DISK) return fail(not_a_regular_file());
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return fail(last_error());
  if (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) return fail(not_a_regular_file());
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h, &size)) return fail(last_error());
  if (static_cast<unsigned long long>(size.QuadPart) > limit) return fail(file_too_large(limit));

  std::string out;
  out.reserve(static_cast<std::size_t>(size.QuadPart));
  char buffer[16384];
  for (;;) {
    // One byte past the limit is enough to see that a growing file went over it.
    const std::size_t room = limit - std::min(limit, out.size()) + 1;
    DWORD got = 0;
    if (!ReadFile(h, buffer, static_cast<DWORD>(std::min(sizeof buffer, room)), &got, nullptr)) return fail(last_error());
    if (got == 0) break;
    out.append(buffer, got);
    if (out.size() > limit) return fail(file_too_large(limit));
  }
  return out;
}

bool is_not_found(const Error& error) {
  if (!error.os_code()) return false;
  switch (*error.os_code()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME: return true;
    default: return false;
  }
}

support::Status write_file(const fs::path& path, std::string_view data, CreateMode mode, bool flush) {
  DWORD disposition = mode == CreateMode::CreateNew ? CREATE_NEW : CREATE_ALWAYS;
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(last_error());
  auto close_with = [h](Error e) {
    CloseHandle(h);
    return fail(std::move(e));
  };
  while (!data.empty()) {
    DWORD chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!WriteFile(h, data.data(), chunk, &written, nullptr)) return close_with(last_error());
    if (written == 0) return close_with(Error::custom(support::ErrorKind::WriteZero, "failed to write whole buffer"));
    data.remove_prefix(written);
  }
  if (flush && !FlushFileBuffers(h)) return close_with(last_error());
  if (!CloseHandle(h)) return fail(last_error());
  return {};
}

support::Status rename_over(const fs::path& from, const fs::path& to) {
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
  Error error = last_error();
  if (error.os_code() == ERROR_ACCESS_DENIED) {
    // Also what a target that another program holds open without sharing its deletion gives:
    // an open for deletion tells that apart from a target that cannot be replaced at all.
    HANDLE probe = CreateFileW(to.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
      CloseHandle(probe);
    } else if (GetLastError() == ERROR_SHARING_VIOLATION) {
      error = win32::windows_error(ERROR_SHARING_VIOLATION);
    }
  }
  return fail(std::move(error));
}

support::Status rename_new(const fs::path& from, const fs::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), 0)) return fail(last_error());
  return {};
}

namespace {
std::uint64_t joined(DWORD high, DWORD low) { return (static_cast<std::uint64_t>(high) << 32) | low; }
std::int64_t filetime_units(const FILETIME& time) {
  return static_cast<std::int64_t>(joined(time.dwHighDateTime, time.dwLowDateTime));
}
}  // namespace

support::Result<std::optional<FileStamp>> file_stamp(const fs::path& path) {
  // No data access: the open is granted also while another program holds the file without
  // sharing it. The handle's information is the file's own, not the folder entry's copy of it.
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    Error error = last_error();
    if (is_not_found(error)) return std::optional<FileStamp>{};
    if (!is_held_by_another_program(error)) return fail(std::move(error));
    // A holder that shares not even the attributes: the folder entry's time and size.
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return fail(last_error());
    return std::optional<FileStamp>{FileStamp{.write_time = filetime_units(data.ftLastWriteTime),
                                              .size = joined(data.nFileSizeHigh, data.nFileSizeLow)}};
  }
  BY_HANDLE_FILE_INFORMATION info{};
  const bool got = GetFileInformationByHandle(h, &info);
  const DWORD code = got ? ERROR_SUCCESS : GetLastError();
  CloseHandle(h);
  if (!got) return fail(win32::windows_error(code));
  return std::optional<FileStamp>{FileStamp{.write_time = filetime_units(info.ftLastWriteTime),
                                            .size = joined(info.nFileSizeHigh, info.nFileSizeLow),
                                            .volume = info.dwVolumeSerialNumber,
                                            .file_id = joined(info.nFileIndexHigh, info.nFileIndexLow)}};
}

support::Result<fs::path> current_exe() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return fail(last_error());
    if (n < buffer.size()) {
      buffer.resize(n);
      return fs::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

Error error_from_code(const std::error_code& code) {
  if (code.category() == std::system_category()) return win32::windows_error(static_cast<DWORD>(code.value()));
  // The C++ library reports some failures with the portable errno instead (mingw's
  // std::filesystem does, for a path that is not there): a path not there gets the Windows code
  // it stands for, so that is_not_found knows it.
  if (code == std::errc::no_such_file_or_directory) return win32::windows_error(ERROR_FILE_NOT_FOUND);
  if (code == std::errc::not_a_directory) return win32::windows_error(ERROR_PATH_NOT_FOUND);
  return Error::other(code.message());
}

}  // namespace nudgelet::platform
