#include "state/data_file.hpp"

#include <mutex>
#include <utility>

#include "platform/os_files.hpp"

namespace nudgelet::state {

namespace {
std::mutex reader_mutex;
DataFileReader& current_reader() {
  static DataFileReader reader = platform::read_file;
  return reader;
}
}  // namespace

ReadFailure read_failure_of(const support::Error& error) {
  if (platform::is_not_found(error)) return ReadFailure::missing;
  if (support::is_transient(error.kind())) return ReadFailure::transient;
  if (error.kind() == support::ErrorKind::FileTooLarge) return ReadFailure::too_large;
  return ReadFailure::unreadable;
}

support::Result<std::string> read_data_file(const std::filesystem::path& path, std::size_t limit) {
  DataFileReader reader;
  {
    std::lock_guard lock(reader_mutex);
    reader = current_reader();
  }
  return reader(path, limit);
}

ScopedDataFileReader::ScopedDataFileReader(DataFileReader reader) {
  std::lock_guard lock(reader_mutex);
  previous_ = std::exchange(current_reader(), std::move(reader));
}

ScopedDataFileReader::~ScopedDataFileReader() {
  std::lock_guard lock(reader_mutex);
  current_reader() = std::move(previous_);
}

}  // namespace nudgelet::state
