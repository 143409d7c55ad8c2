#include "state/paths.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <fstream>

#include "support/ids.hpp"
#include "support/temp_dir.hpp"

namespace nudgelet::state {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::slurp;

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
  EXPECT_EQ(*dir, fs::path("Nudgelet Companion"));
  EXPECT_TRUE(fs::is_directory(tmp / "Nudgelet Companion"));
}

TEST(AssetsDir, PrefersAnythingNamedAssetsInWorkingDirectory) {
  TempDir tmp;
  auto old = fs::current_path();
  fs::current_path(tmp.path());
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
  ASSERT_TRUE(write_temp_and_replace(target, std::string("two\0", 4), false));
  EXPECT_EQ(slurp(target), std::string("two\0", 4));
  EXPECT_EQ(entries(target.parent_path()), std::vector<fs::path>{"nudgelet.config.json"});
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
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
  support::ScopedRandomSource broken([](std::span<std::byte>) -> support::Status { return support::fail("no entropy"); });
  auto status = write_temp_and_replace(tmp / "f", "x", true);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().display(), "no entropy");
  EXPECT_TRUE(entries(tmp.path()).empty());
}

TEST(AtomicReplace, TemporaryNameIsTargetDotIdDotTmp) {
  EXPECT_EQ(temporary_path_for("/d/nudgelet.config.json", "id"), fs::path("/d/nudgelet.config.json.id.tmp"));
  // A name outside any one code page keeps every character.
  EXPECT_EQ(temporary_path_for(fs::path(u8"/d/\u4E2D\u6587 \U0001F600.json"), "id"),
            fs::path(u8"/d/\u4E2D\u6587 \U0001F600.json.id.tmp"));
}

}  // namespace
}  // namespace nudgelet::state
