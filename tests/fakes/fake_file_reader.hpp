#pragma once
// A file reader that reads the real files (tests keep theirs in throw-away folders) and fails a
// read with the error the test gives, for every file or for one path, or runs what the test
// gives right after a read (another program's write landing just after the program read a file).

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "platform/file_reader.hpp"

namespace nudgelet::fakes {

class FakeFileReader final : public platform::FileReader {
 public:
  support::Result<std::string> read(const std::filesystem::path& path, std::size_t limit) override;

  // Every later read fails with this error; nullopt reads the files again.
  void fail_reads(std::optional<support::Error> error);
  // Later reads of this path fail with this error; nullopt reads it again.
  void fail_reads_of(const std::filesystem::path& path, std::optional<support::Error> error);
  // Runs `then` once, right after the next read of this path.
  void after_next_read_of(const std::filesystem::path& path, std::function<void()> then);

 private:
  std::mutex mutex_;
  std::optional<support::Error> every_read_failure_;
  std::map<std::filesystem::path, support::Error> path_failures_;
  std::map<std::filesystem::path, std::function<void()>> after_reads_;
};

}  // namespace nudgelet::fakes
