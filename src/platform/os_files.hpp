#pragma once
// Plain file-system operations whose details differ between Windows and Linux.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace nudgelet::platform {

namespace fs = std::filesystem;

// The folder under which the data directory lives: APPDATA on Windows; on Linux APPDATA when
// set, else XDG_CONFIG_HOME, else $HOME/.config. None of them: "APPDATA is not set".
support::Result<fs::path> data_dir_base();

// Creates the folder and its missing ancestors; folders it creates are owner-only where the OS
// has such modes. An existing folder is no error.
support::Status create_private_dirs(const fs::path& dir);

// Reads a whole regular file of at most `limit` bytes; other errors are the OS's. The open never
// waits (a FIFO without a writer, a device); a folder fails as the OS reports reading one, and
// anything else that is not a regular file (FIFO, socket, device) with "not a regular file". A
// larger file fails with kind FileTooLarge, without more than `limit` + 1 bytes being read.
support::Result<std::string> read_file(const fs::path& path, std::size_t limit);
// True when the error means the file or a folder on its path is not there.
bool is_not_found(const support::Error& error);
// True when the read was refused because another program holds the file open without sharing it
// (kind ResourceBusy): the file is busy for now, not damaged.
bool is_held_by_another_program(const support::Error& error);
// The two refusals of read_file that are not the OS's own errors.
support::Error not_a_regular_file();
support::Error file_too_large(std::size_t limit);

enum class CreateMode { CreateNew, CreateOrTruncate };
// Writes all of `data` to a new file (owner-only where the OS has such modes), optionally forces
// data and metadata to the storage device, and closes it. Partial writes are continued; a write
// that accepts nothing fails with "failed to write whole buffer".
support::Status write_file(const fs::path& path, std::string_view data, CreateMode mode, bool flush);

// Renames `from` over `to`, replacing an existing file. A target that another program holds open
// without sharing it fails as held (is_held_by_another_program).
support::Status rename_over(const fs::path& from, const fs::path& to);
// Renames `from` to `to` only when nothing is at `to`, in one step where the file system can
// (kind AlreadyExists otherwise).
support::Status rename_new(const fs::path& from, const fs::path& to);

// What tells one version of a file from another: its last-write time at the file system's own
// resolution (Linux: nanoseconds; Windows: the FILETIME's 100 ns units), its size, and which file
// it is (device and inode; volume serial and file index). A rename keeps all of it.
struct FileStamp {
  std::int64_t write_time = 0;
  std::uint64_t size = 0;
  std::uint64_t volume = 0;
  std::uint64_t file_id = 0;
  bool operator==(const FileStamp&) const = default;
};
// The stamp of whatever is at `path`, links followed; absent when nothing is there (is_not_found).
// Readable also while another program holds the file open without sharing it.
support::Result<std::optional<FileStamp>> file_stamp(const fs::path& path);

// The running executable's full path.
support::Result<fs::path> current_exe();

// An OS error in this process's usual error form.
support::Error error_from_code(const std::error_code& code);

}  // namespace nudgelet::platform
