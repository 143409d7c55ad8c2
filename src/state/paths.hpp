#pragma once
// The per-user data directory, the assets directory, and the atomic replace every file uses.

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/os_files.hpp"
#include "support/error.hpp"

namespace nudgelet::state {

namespace fs = std::filesystem;

inline constexpr std::string_view config_file_name = "nudgelet.config.json";
inline constexpr std::string_view devices_file_name = "nudgelet.devices.json";
inline constexpr std::string_view tls_file_name = "nudgelet.tls.json";

// The folder "Nudgelet Companion" under the data base folder, created when missing. The one
// place that reads the environment for it: the program entry calls it once and hands the folder
// to everything that keeps files there.
support::Result<fs::path> data_dir();
// "assets" in the working directory when anything exists there, else next to the executable.
support::Result<fs::path> assets_dir();

// Replaces `target` with exactly `data`: a new sibling "<name>.<uuid>.tmp" is written in full,
// flushed to the device when asked, and renamed over the target; on failure it is removed and
// the target is unchanged.
support::Status write_temp_and_replace(const fs::path& target, std::string_view data, bool flush);
// The same, but the temporary file is an ordinary create-or-truncate write, never flushed.
support::Status write_temp_and_replace_unflushed(const fs::path& target, std::string_view data);

// A file as its reader found it: its stamp, or absent when nothing was there.
using FileVersion = std::optional<platform::FileStamp>;

// write_temp_and_replace (flushed), but only over the version of `target` its caller read: right
// before the rename the target's stamp is compared with `read`, and when the file changed since,
// nothing is written (the temporary file is removed) and the result is none. A target that was
// absent is only created, never replaced (in one step where the file system can). Otherwise the
// result is the stamp of the file written, taken before the rename, which keeps it: a later
// change by anyone else is told from this write even when it lands right after the rename. A
// change between the compare and the rename is still overwritten; that window is the time of one
// stamp query.
support::Result<std::optional<platform::FileStamp>> write_temp_and_replace_unless_changed(const fs::path& target,
                                                                                        std::string_view data,
                                                                                        const FileVersion& read);

// The temporary sibling name for `target` with the given id.
fs::path temporary_path_for(const fs::path& target, std::string_view id);

}  // namespace nudgelet::state
