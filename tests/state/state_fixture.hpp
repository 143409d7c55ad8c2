#pragma once
// A throw-away data folder, handed to the loaders, and a fake credential store and file reader
// for each test.

#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN  // without wincrypt.h, whose X509_NAME would hide OpenSSL's
#endif
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_credential_store.hpp"
#include "fakes/fake_file_reader.hpp"
#include "support/temp_dir.hpp"

namespace nudgelet::state {
namespace fs = std::filesystem;
}  // namespace nudgelet::state

namespace nudgelet::state::testing_support {

using nudgelet::testing::slurp;

// Which file a path names (inode; file index on Windows): a replaced file gets a new one.
inline std::optional<std::uint64_t> file_identity(const fs::path& p) {
#ifdef _WIN32
  HANDLE h = CreateFileW(p.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = GetFileInformationByHandle(h, &info);
  CloseHandle(h);
  if (!ok) return std::nullopt;
  return (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
#else
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_ino);
#endif
}

inline void put(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

class StateTest : public ::testing::Test {
 protected:
  StateTest() : computer_("COMPUTERNAME", "test-pc") {}

  fs::path data_dir() const { return tmp_.path() / "Nudgelet Companion"; }
  fs::path config_file() const { return data_dir() / "nudgelet.config.json"; }
  fs::path devices_file() const { return data_dir() / "nudgelet.devices.json"; }
  fs::path tls_file() const { return data_dir() / "nudgelet.tls.json"; }
  const fs::path& root() const { return tmp_.path(); }

  // Names of the files in a folder, e.g. to see that no temporary file was left behind.
  static std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fakes::FakeCredentialStore store_;
  fakes::FakeFileReader files_;

 private:
  testing::TempDir tmp_;
  testing::ScopedEnv computer_;
};

}  // namespace nudgelet::state::testing_support
