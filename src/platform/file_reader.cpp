/*
 * Implements the OS-backed reader by passing each path and size limit straight to read_file.
 */
#include "platform/file_reader.hpp"

#include "platform/os_files.hpp"

namespace nudgelet::platform {

support::Result<std::string> OsFileReader::read(const std::filesystem::path& path, std::size_t limit) {
  return read_file(path, limit);
}

}  // namespace nudgelet::platform
