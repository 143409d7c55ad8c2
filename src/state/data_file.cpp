/*
 * Maps a failed read's error to ReadFailure in this order: not found, transient kinds,
 * FileTooLarge, then anything else as unreadable.
 */
#include "state/data_file.hpp"

#include "platform/os_files.hpp"

namespace nudgelet::state {

ReadFailure read_failure_of(const support::Error& error) {
  if (platform::is_not_found(error)) return ReadFailure::missing;
  if (support::is_transient(error.kind())) return ReadFailure::transient;
  if (error.kind() == support::ErrorKind::FileTooLarge) return ReadFailure::too_large;
  return ReadFailure::unreadable;
}

}  // namespace nudgelet::state
