/*
 * Implements file helpers on POSIX calls. These locate the per-user config base, create chains of
 * private folders, read whole files within a size limit, write files with an optional fsync,
 * rename with or without replacing, and stat a path into a stamp. Failures become support::Error
 * values built from errno. is_not_found treats ENOENT and ENOTDIR alike, which lets file_stamp
 * turn a missing path into an empty result.
 */
#include "platform/os_files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "platform/linux/file_descriptor.hpp"

namespace nudgelet::platform {

using support::Error;
using support::fail;

support::Result<fs::path> data_dir_base() {
  // APPDATA wins even when set but empty; the XDG and HOME values count only when non-empty.
  if (const char* appdata = std::getenv("APPDATA")) return fs::path(appdata);
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) return fs::path(xdg);
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".config";
  return fail(Error::other("APPDATA is not set"));
}

support::Status create_private_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  // Parents are created first by recursion; a root path is its own parent, which ends it.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto s = create_private_dirs(dir.parent_path()); !s) return s;
  }
  // EEXIST is accepted because another process may make the folder in between. The check below
  // then makes sure the name is a folder and not a file. Folders that already exist keep their
  // mode; only new ones get 0700.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(Error::from_errno(errno));
  if (!fs::is_directory(dir, ec)) return fail(Error::from_errno(ENOTDIR));
  return {};
}

support::Result<std::string> read_file(const fs::path& path, std::size_t limit) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it changes nothing for a regular file.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(Error::from_errno(errno));
  const linux_backend::FileDescriptor open_file(fd);

  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(Error::from_errno(errno));
  if (S_ISDIR(st.st_mode)) return fail(Error::from_errno(EISDIR));  // what read() would say
  if (!S_ISREG(st.st_mode)) return fail(not_a_regular_file());
  // The stat size is only a first test; a file that grows after it is caught by the read loop.
  if (static_cast<std::uintmax_t>(st.st_size) > limit) return fail(file_too_large(limit));

  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[16384];
  for (;;) {
    // One byte past the limit is enough to see that a growing file went over it.
    const std::size_t room = limit - std::min(limit, out.size()) + 1;
    ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, room));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > limit) return fail(file_too_large(limit));
  }
  return out;
}

// ENOTDIR: a path that runs through a regular file, which Windows reports as "path not found".
bool is_not_found(const Error& error) {
  return error.os_code() && (*error.os_code() == ENOENT || *error.os_code() == ENOTDIR);
}

support::Status write_file(const fs::path& path, std::string_view data, CreateMode mode, bool flush) {
  // CreateNew fails with EEXIST when the name is taken; otherwise an existing file is truncated.
  // New files get 0600, less the umask.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode == CreateMode::CreateNew ? O_EXCL : O_TRUNC);
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return fail(Error::from_errno(errno));
  // No FileDescriptor owns fd here, so every failure after the open must close it through this.
  auto close_with = [fd](Error e) {
    ::close(fd);
    return fail(std::move(e));
  };
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return close_with(Error::from_errno(errno));
    }
    if (n == 0) return close_with(Error::custom(support::ErrorKind::WriteZero, "failed to write whole buffer"));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (flush && ::fsync(fd) != 0) return close_with(Error::from_errno(errno));
  // close can report a delayed write error, so its failure fails the whole write.
  if (::close(fd) != 0) return fail(Error::from_errno(errno));
  return {};
}

support::Status rename_over(const fs::path& from, const fs::path& to) {
  // rename replaces an existing target in one step.
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(Error::from_errno(errno));
  return {};
}

support::Status rename_new(const fs::path& from, const fs::path& to) {
  // RENAME_NOREPLACE makes the move fail with EEXIST when the target name exists.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return fail(Error::from_errno(errno));
  // A file system without the flag: a hard link fails as well when the name is taken.
  if (::link(from.c_str(), to.c_str()) != 0) return fail(Error::from_errno(errno));
  ::unlink(from.c_str());
  return {};
}

support::Result<std::optional<FileStamp>> file_stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    Error error = Error::from_errno(errno);
    // A path that does not exist is not an error: it gives an empty optional.
    if (is_not_found(error)) return std::optional<FileStamp>{};
    return fail(std::move(error));
  }
  // write_time is in nanoseconds: 5 s and 7 ns give 5000000007.
  return std::optional<FileStamp>{FileStamp{
      .write_time = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
      .size = static_cast<std::uint64_t>(st.st_size),
      .volume = static_cast<std::uint64_t>(st.st_dev),
      .file_id = static_cast<std::uint64_t>(st.st_ino),
  }};
}

support::Result<fs::path> current_exe() {
  std::error_code ec;
  // /proc/self/exe is the kernel's link to the running executable.
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(error_from_code(ec));
  return p;
}

// Codes from the system or generic category carry an errno value; any other category keeps only
// its message text.
Error error_from_code(const std::error_code& code) {
  if (code.category() == std::system_category() || code.category() == std::generic_category())
    return Error::from_errno(code.value());
  return Error::other(code.message());
}

}  // namespace nudgelet::platform
