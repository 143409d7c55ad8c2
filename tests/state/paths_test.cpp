/*
 * Tests where the data folder and the asset folder are found, and how files are replaced whole.
 * data_dir resolves "Nudgelet Companion" under APPDATA and creates it. assets_dir looks first for
 * an "assets" entry in the working directory. write_temp_and_replace writes a temporary beside the
 * target and renames it over the target, and the unless_changed variant first checks a file_stamp
 * taken when the file was read. Tests that change the working directory restore it before
 * asserting, so a failed assertion cannot leave later tests running inside a removed temporary
 * folder.
 */
#include "state/paths.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/ids.hpp"
#include "support/temp_dir.hpp"

namespace nudgelet::state {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::slurp;

// Only file names are returned, in directory_iterator order. Tests compare them with single-name
// vectors or by count, so the order never matters.
std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  return out;
}

TEST(DataDir, AppdataUnsetIsAnError) {
  ScopedEnv appdata("APPDATA", std::nullopt);
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  auto dir = data_dir();
  ASSERT_FALSE(dir);
  // With APPDATA, XDG_CONFIG_HOME and HOME all unset, the error names APPDATA.
  EXPECT_EQ(dir.error().display(), "APPDATA is not set");
}

TEST(DataDir, CreatesMissingFoldersOwnerOnly) {
  TempDir tmp;
  ScopedEnv appdata("APPDATA", (tmp / "new" / "roaming").string());
  auto dir = data_dir();
  ASSERT_TRUE(dir) << dir.error().display();
  EXPECT_EQ(*dir, tmp / "new" / "roaming" / "Nudgelet Companion");
  EXPECT_TRUE(fs::is_directory(*dir));
#ifndef _WIN32  // Windows has no modes: the user's profile keeps the folder private
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  // The created folder allows access to its owner only (0700).
  EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
}

TEST(DataDir, EmptyAppdataIsRelativeToWorkingDirectory) {
  TempDir tmp;
  auto old = fs::current_path();
  fs::current_path(tmp.path());
  ScopedEnv appdata("APPDATA", "");
  auto dir = data_dir();
  fs::current_path(old);
  ASSERT_TRUE(dir);
  // An empty APPDATA adds no prefix, so the folder is created relative to the working directory.
  EXPECT_EQ(*dir, fs::path("Nudgelet Companion"));
  EXPECT_TRUE(fs::is_directory(tmp / "Nudgelet Companion"));
}

TEST(AssetsDir, PrefersAnythingNamedAssetsInWorkingDirectory) {
  TempDir tmp;
  auto old = fs::current_path();
  fs::current_path(tmp.path());
  // Any kind of entry named "assets" counts, here a regular file. Once it is removed, the lookup
  // falls back to an "assets" folder that is not in the working directory.
  std::ofstream(tmp / "assets") << "a file";
  auto dir = assets_dir();
  fs::remove(tmp / "assets");
  auto beside_exe = assets_dir();
  fs::current_path(old);
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, tmp / "assets");
  ASSERT_TRUE(beside_exe);
  EXPECT_EQ(beside_exe->filename(), "assets");
  EXPECT_NE(beside_exe->parent_path(), tmp.path());
}

TEST(AssetsDir, DanglingLinkInWorkingDirectoryIsNothingThere) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links need a privilege on Windows (and mingw's library makes none)";
#endif
  TempDir tmp;
  auto old = fs::current_path();
  fs::current_path(tmp.path());
  // A link whose target does not exist counts as nothing there, so the fallback is used.
  fs::create_symlink(tmp / "gone", tmp / "assets");
  auto dir = assets_dir();
  fs::current_path(old);
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->filename(), "assets");
  EXPECT_NE(dir->parent_path(), tmp.path());
}

TEST(AtomicReplace, WritesThroughMissingFoldersAndLeavesNoTemporary) {
  TempDir tmp;
  fs::path target = tmp / "a" / "b" / "nudgelet.config.json";
  ASSERT_TRUE(write_temp_and_replace(target, "one", true));
  // An embedded NUL byte is written and read back intact.
  ASSERT_TRUE(write_temp_and_replace(target, std::string("two\0", 4), false));
  EXPECT_EQ(slurp(target), std::string("two\0", 4));
  EXPECT_EQ(entries(target.parent_path()), std::vector<fs::path>{"nudgelet.config.json"});
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The replaced file allows access to its owner only (0600).
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  ASSERT_TRUE(write_temp_and_replace_unflushed(target, "three"));
  EXPECT_EQ(slurp(target), "three");
}

TEST(AtomicReplace, FailedRenameKeepsTargetAndRemovesTemporary) {
  TempDir tmp;
  fs::path target = tmp / "occupied";
  fs::create_directories(target / "child");  // a non-empty folder cannot be renamed over
  auto status = write_temp_and_replace(target, "data", true);
  EXPECT_FALSE(status);
  EXPECT_TRUE(fs::is_directory(target / "child"));
  EXPECT_EQ(entries(tmp.path()), std::vector<fs::path>{"occupied"});
}

TEST(AtomicReplace, RandomSourceFailureWritesNothing) {
  TempDir tmp;
  // When the random source fails, nothing is created and its error is returned unchanged.
  support::ScopedRandomSource broken([](std::span<std::byte>) -> support::Status { return support::fail("no entropy"); });
  auto status = write_temp_and_replace(tmp / "f", "x", true);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().display(), "no entropy");
  EXPECT_TRUE(entries(tmp.path()).empty());
}

// Replacing by rename puts a different file at the target path, even when the size is the same.
void write_file_by_rename(const fs::path& target, std::string_view text) {
  const fs::path other = target.string() + ".other";
  std::ofstream(other, std::ios::binary) << text;
  fs::rename(other, target);
}

// Over the version read only: the written file's stamp is the target's after the rename, and a
// target that anyone changed since it was read is left as they made it, with no temporary file.
TEST(AtomicReplace, UnlessChangedReplacesOnlyTheVersionRead) {
  TempDir tmp;
  const fs::path target = tmp / "nudgelet.config.json";
  std::ofstream(target, std::ios::binary) << "read";
  auto read = platform::file_stamp(target);
  ASSERT_TRUE(read && *read);
  auto written = write_temp_and_replace_unless_changed(target, "ours", *read);
  ASSERT_TRUE(written && *written) << (written ? "changed" : written.error().display());
  EXPECT_EQ(slurp(target), "ours");
  EXPECT_EQ(*platform::file_stamp(target), *written);

  struct Change {
    std::string name;
    bool there_when_read;
    std::function<void()> make;
    std::optional<std::string> left;  // none: no file
  };
  const std::vector<Change> changes{
      {"replaced by a rename, same size", true, [&] { write_file_by_rename(target, "edit"); }, "edit"},
      {"rewritten in place, other size", true, [&] { std::ofstream(target, std::ios::binary) << "edited"; }, "edited"},
      {"deleted", true, [&] { fs::remove(target); }, std::nullopt},
      {"created", false, [&] { std::ofstream(target, std::ios::binary) << "new"; }, "new"},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    // Each case writes "read" only when the target should exist, takes its stamp, and then applies
    // the change. The replace call must succeed with "not replaced", leave the target as the
    // change made it, and leave no temporary: one entry remains, or none if the file was deleted.
    fs::remove(target);
    if (change.there_when_read) std::ofstream(target, std::ios::binary) << "read";
    auto version = platform::file_stamp(target);
    ASSERT_TRUE(version);
    change.make();
    auto outcome = write_temp_and_replace_unless_changed(target, "ours", *version);
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_FALSE(*outcome);
    EXPECT_EQ(fs::exists(target) ? std::optional<std::string>(slurp(target)) : std::nullopt, change.left);
    EXPECT_EQ(entries(tmp.path()).size(), change.left ? 1u : 0u);
  }

  fs::remove(target);  // absent when read, and still absent: created
  // An empty stamp means the file was absent when read. Since it is still absent, the write goes
  // ahead.
  auto created = write_temp_and_replace_unless_changed(target, "ours", std::nullopt);
  ASSERT_TRUE(created && *created);
  EXPECT_EQ(slurp(target), "ours");
}

TEST(AtomicReplace, TemporaryNameIsTargetDotIdDotTmp) {
  // The temporary name is the full file name followed by ".<id>.tmp", in the same folder as the
  // target.
  EXPECT_EQ(temporary_path_for("/d/nudgelet.config.json", "id"), fs::path("/d/nudgelet.config.json.id.tmp"));
  // A name outside any one code page keeps every character.
  EXPECT_EQ(temporary_path_for(fs::path(u8"/d/\u4E2D\u6587 \U0001F600.json"), "id"),
            fs::path(u8"/d/\u4E2D\u6587 \U0001F600.json.id.tmp"));
}

}  // namespace
}  // namespace nudgelet::state
