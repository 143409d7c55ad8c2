// The three files of the data directory are private to the user: Linux modes 0700 and 0600. On
// Windows the user's profile keeps them private; there they must be plain, writable files that
// later saves can replace.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "state/config.hpp"
#include "state/devices.hpp"
#include "state/tls.hpp"
#include "state_fixture.hpp"

namespace nudgelet::state {
namespace {

class StateFiles : public testing_support::StateTest {};

#ifdef _WIN32
TEST_F(StateFiles, DataDirectoryHoldsPlainWritableFiles) {
  ASSERT_TRUE(load_config(store_, files_, data_dir()));
  DeviceRegistry registry = *load_devices(files_, data_dir());
  approve_device(registry, "id", "phone", "token");
  ASSERT_TRUE(load_or_create_tls_identity(files_, data_dir()));
  EXPECT_TRUE(fs::is_directory(data_dir()));
  for (const fs::path& file : {config_file(), devices_file(), tls_file()}) {
    const DWORD attributes = GetFileAttributesW(file.c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES) << file;
    EXPECT_EQ(attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY), 0u) << file;
  }
  ASSERT_TRUE(load_config(store_, files_, data_dir()));  // replaced in place once more
}
#else
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(StateFiles, DataDirectoryIsOwnerOnlyAndEveryFileToo) {
  ASSERT_TRUE(load_config(store_, files_, data_dir()));
  DeviceRegistry registry = *load_devices(files_, data_dir());
  approve_device(registry, "id", "phone", "token");
  ASSERT_TRUE(load_or_create_tls_identity(files_, data_dir()));
  EXPECT_EQ(mode_of(data_dir()), 0700u);
  for (const fs::path& file : {config_file(), devices_file(), tls_file()}) EXPECT_EQ(mode_of(file), 0600u) << file;
}
#endif

}  // namespace
}  // namespace nudgelet::state
