#pragma once
// Reading a whole file, as the data folder's files are read: the program reads the OS's files
// (OsFileReader); tests hand in a fake that fails a read as the OS would (no descriptors or memory
// left) when they say so.

#include <cstddef>
#include <filesystem>
#include <string>

#include "support/error.hpp"

namespace nudgelet::platform {

class FileReader {
 public:
  virtual ~FileReader() = default;
  // A whole regular file of at most `limit` bytes, as read_file (os_files.hpp) reads it.
  virtual support::Result<std::string> read(const std::filesystem::path& path, std::size_t limit) = 0;
};

// The OS's files, through read_file.
class OsFileReader final : public FileReader {
 public:
  support::Result<std::string> read(const std::filesystem::path& path, std::size_t limit) override;
};

}  // namespace nudgelet::platform
