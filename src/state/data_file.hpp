#pragma once
// The data folder's files: the size each may have, and what a failed read (platform::FileReader) says
// about the file.

#include <cstddef>

#include "support/error.hpp"

namespace nudgelet::state {

// Far above any real file; a larger one is damaged and is never read whole.
inline constexpr std::size_t config_file_limit = std::size_t{1} << 20;
inline constexpr std::size_t devices_file_limit = std::size_t{16} << 20;
inline constexpr std::size_t tls_file_limit = std::size_t{1} << 20;

enum class ReadFailure {
  missing,     // the file, or a folder on its path, is not there
  unreadable,  // it is there but cannot be read: access denied, a folder, a FIFO, socket or device
  too_large,   // over its limit: as damaged as a file that does not parse
  transient,   // says nothing about the file (no descriptors or memory left, interrupted): leave it be
};
ReadFailure read_failure_of(const support::Error& error);

}  // namespace nudgelet::state
