// The three files of the data directory are private to the user (Linux modes).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "state/config.hpp"
#include "state/devices.hpp"
#include "state/tls.hpp"
#include "state_fixture.hpp"

namespace nudgelet::state {
namespace {

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class StateFiles : public testing_support::StateTest {};

TEST_F(StateFiles, DataDirectoryIsOwnerOnlyAndEveryFileToo) {
  ASSERT_TRUE(load_config());
  DeviceRegistry registry = load_devices();
  approve_device(registry, "id", "phone", "token");
  ASSERT_TRUE(load_or_create_tls_identity());
  EXPECT_EQ(mode_of(data_dir()), 0700u);
  for (const fs::path& file : {config_file(), devices_file(), tls_file()}) EXPECT_EQ(mode_of(file), 0600u) << file;
}

}  // namespace
}  // namespace nudgelet::state
