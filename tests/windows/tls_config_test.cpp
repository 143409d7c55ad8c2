// A static OpenSSL looks for openssl.cnf in a folder fixed at build time, which on Windows is a
// path on the current drive that any user may create. The program's start of the TLS stack must
// not read a file planted there; OpenSSL's own start-up, which does, shows the plant is in place.
#include <openssl/crypto.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/win32/backends.hpp"
#include "support/temp_dir.hpp"
#include "windows/self_launch.hpp"

namespace nudgelet::testing {
namespace {

namespace fs = std::filesystem;

// The folder from OpenSSL's "OPENSSLDIR: \"...\"" text.
fs::path baked_in_openssl_dir() {
  std::string text = OpenSSL_version(OPENSSL_DIR);
  const auto first = text.find('"');
  const auto last = text.rfind('"');
  return fs::path(text.substr(first + 1, last - first - 1));
}

TEST(WindowsTlsStart, IgnoresAConfigurationPlantedAtTheBuiltInFolder) {
  TempDir tmp;
  const fs::path old_directory = fs::current_path();
  fs::current_path(tmp.path());  // the built-in folder now lands on the throw-away folder's drive
  const fs::path dir = fs::absolute(baked_in_openssl_dir());
  ASSERT_FALSE(fs::exists(dir)) << dir.string();
  fs::path created = dir;  // the outermost folder this test creates, removed at the end
  while (!fs::exists(created.parent_path())) created = created.parent_path();
  fs::create_directories(dir);
  std::ofstream(dir / "openssl.cnf") << "openssl_conf = init\n[init]\nalg_section = algorithms\n"
                                        "[algorithms]\ndefault_properties = fips=yes\n";

  auto runner = platform::win32::make_process_runner();
  auto planted_read = runner->run(self_path(), child_arguments("tls-start-reading-config"));
  auto program_start = runner->run(self_path(), child_arguments("tls-start"));
  fs::current_path(old_directory);
  fs::remove_all(created);

  ASSERT_TRUE(planted_read && program_start);
  EXPECT_EQ(planted_read->value, 1u) << "OpenSSL did not read the planted file at " << dir.string();
  EXPECT_EQ(program_start->value, 0u) << "the program's TLS start read " << (dir / "openssl.cnf").string();
}

}  // namespace
}  // namespace nudgelet::testing
