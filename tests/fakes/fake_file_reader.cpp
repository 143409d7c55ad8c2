/*
 * Fails reads as scripted, otherwise reads the real file through platform::read_file, then runs
 * and drops a one-shot callback registered for that path. One mutex guards the three tables but is
 * held only around table access, not during the read or the callback.
 */
#include "fakes/fake_file_reader.hpp"

#include <utility>

#include "platform/os_files.hpp"

namespace nudgelet::fakes {

support::Result<std::string> FakeFileReader::read(const std::filesystem::path& path, std::size_t limit) {
  {
    std::lock_guard lock(mutex_);
    // A failure for every read wins over one for the path; a failed read neither touches the file
    // nor uses up the path's callback.
    if (every_read_failure_) return support::fail(*every_read_failure_);
    if (auto found = path_failures_.find(path); found != path_failures_.end()) return support::fail(found->second);
  }
  auto read = platform::read_file(path, limit);
  std::function<void()> then;
  {
    std::lock_guard lock(mutex_);
    if (auto found = after_reads_.find(path); found != after_reads_.end()) {
      then = std::move(found->second);
      after_reads_.erase(found);
    }
  }
  // Runs outside the lock so the callback may call this reader's setters; the returned content was
  // read before it ran.
  if (then) then();
  return read;
}

void FakeFileReader::after_next_read_of(const std::filesystem::path& path, std::function<void()> then) {
  std::lock_guard lock(mutex_);
  after_reads_.insert_or_assign(path, std::move(then));
}

void FakeFileReader::fail_reads(std::optional<support::Error> error) {
  std::lock_guard lock(mutex_);
  every_read_failure_ = std::move(error);
}

void FakeFileReader::fail_reads_of(const std::filesystem::path& path, std::optional<support::Error> error) {
  std::lock_guard lock(mutex_);
  if (error) {
    path_failures_.insert_or_assign(path, std::move(*error));
  } else {
    path_failures_.erase(path);
  }
}

}  // namespace nudgelet::fakes
