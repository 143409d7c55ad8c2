#include "state/paths.hpp"

#include "platform/os_files.hpp"
#include "support/ids.hpp"

namespace nudgelet::state {

using support::fail;

support::Result<fs::path> data_dir() {
  auto base = platform::data_dir_base();
  if (!base) return fail(base.error());
  fs::path dir = *base / "Nudgelet Companion";
  if (auto made = platform::create_private_dirs(dir); !made) return fail(made.error());
  return dir;
}

support::Result<fs::path> assets_dir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return fail(platform::error_from_code(ec));
  fs::path here = cwd / "assets";
  // The query follows links: a dangling link is nothing there.
  if (fs::exists(fs::status(here, ec))) return here;
  auto exe = platform::current_exe();
  if (!exe) return fail(exe.error());
  fs::path cwd_again = fs::current_path(ec);
  if (ec) return fail(platform::error_from_code(ec));
  fs::path folder = exe->has_parent_path() ? exe->parent_path() : cwd_again;
  return folder / "assets";
}

fs::path temporary_path_for(const fs::path& target, std::string_view id) {
  // Built as a path, not through text: the target's name keeps every character it has.
  fs::path name = target.has_filename() ? target.filename() : fs::path();
  name += "." + std::string(id) + ".tmp";  // ASCII, the same in every encoding
  return target.has_filename() ? target.parent_path() / name : target / name;
}

namespace {
// The replace itself. With `read`, the target is replaced only while it still has that version,
// and the result is the written file's stamp (none: it changed, nothing was written).
support::Result<std::optional<platform::FileStamp>> replace(const fs::path& target, std::string_view data,
                                                            platform::CreateMode mode, bool flush,
                                                            const std::optional<FileVersion>& read) {
  if (target.has_parent_path()) {
    if (auto made = platform::create_private_dirs(target.parent_path()); !made) return fail(made.error());
  }
  auto id = support::new_uuid_v4();
  if (!id) return fail(id.error());
  fs::path temp = temporary_path_for(target, *id);
  auto remove_temp = [&temp] {
    std::error_code ignored;
    fs::remove(temp, ignored);
  };
  if (auto written = platform::write_file(temp, data, mode, flush); !written) {
    remove_temp();
    return fail(written.error());
  }
  std::optional<platform::FileStamp> written_stamp;
  if (read) {
    auto stamp = platform::file_stamp(temp);
    if (!stamp || !*stamp) {
      remove_temp();
      return fail(stamp ? support::Error::other("the temporary file went away before the rename") : stamp.error());
    }
    written_stamp = **stamp;
  }
  support::Status renamed;
  if (!read) {
    renamed = platform::rename_over(temp, target);
  } else if (!*read) {
    renamed = platform::rename_new(temp, target);
    if (!renamed && renamed.error().kind() == support::ErrorKind::AlreadyExists) {
      remove_temp();
      return std::optional<platform::FileStamp>{};  // created by someone else meanwhile
    }
  } else {
    // As late as it can be: the last step before the rename.
    auto now = platform::file_stamp(target);
    if (!now || *now != *read) {
      remove_temp();
      if (!now) return fail(now.error());
      return std::optional<platform::FileStamp>{};
    }
    renamed = platform::rename_over(temp, target);
  }
  if (!renamed) {
    remove_temp();
    return fail(renamed.error());
  }
  return written_stamp;
}
}  // namespace

support::Status write_temp_and_replace(const fs::path& target, std::string_view data, bool flush) {
  auto replaced = replace(target, data, platform::CreateMode::CreateNew, flush, std::nullopt);
  if (!replaced) return fail(replaced.error());
  return {};
}

support::Status write_temp_and_replace_unflushed(const fs::path& target, std::string_view data) {
  auto replaced = replace(target, data, platform::CreateMode::CreateOrTruncate, false, std::nullopt);
  if (!replaced) return fail(replaced.error());
  return {};
}

support::Result<std::optional<platform::FileStamp>> write_temp_and_replace_unless_changed(const fs::path& target,
                                                                                        std::string_view data,
                                                                                        const FileVersion& read) {
  return replace(target, data, platform::CreateMode::CreateNew, true, read);
}

}  // namespace nudgelet::state
