/*
 * Builds read_file's two refusals that carry no OS error code, and tells a busy-file error apart
 * by its kind alone.
 */
#include "platform/os_files.hpp"

#include <string>

namespace nudgelet::platform {

using support::Error;
using support::ErrorKind;

Error not_a_regular_file() { return Error::custom(ErrorKind::InvalidInput, "not a regular file"); }

bool is_held_by_another_program(const Error& error) { return error.kind() == ErrorKind::ResourceBusy; }

Error file_too_large(std::size_t limit) {
  return Error::custom(ErrorKind::FileTooLarge, "file is larger than " + std::to_string(limit) + " bytes");
}

}  // namespace nudgelet::platform
