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
support::Status replace(const fs::path& target, std::string_view data, platform::CreateMode mode, bool flush) {
  if (target.has_parent_path()) {
    if (auto made = platform::create_private_dirs(target.parent_path()); !made) return made;
  }
  auto id = support::new_uuid_v4();
  if (!id) return fail(id.error());
  fs::path temp = temporary_path_for(target, *id);
  auto status = platform::write_file(temp, data, mode, flush);
  if (status) status = platform::rename_over(temp, target);
  if (!status) {
    std::error_code ignored;
    fs::remove(temp, ignored);
  }
  return status;
}
}  // namespace

support::Status write_temp_and_replace(const fs::path& target, std::string_view data, bool flush) {
  return replace(target, data, platform::CreateMode::CreateNew, flush);
}

support::Status write_temp_and_replace_unflushed(const fs::path& target, std::string_view data) {
  return replace(target, data, platform::CreateMode::CreateOrTruncate, false);
}

}  // namespace nudgelet::state
