/*
 * Implements the Error value: kind names, the transient test, the constructors and the display and
 * debug texts. custom and other build program errors without an OS code. os and from_errno store
 * the code and mark the message as the system's text, which display and debug render in their OS
 * forms. context rewraps an error as a program error under a prefix but keeps its kind and OS
 * code.
 */
#include "support/error.hpp"

#include <cerrno>
#include <cstring>

namespace nudgelet::support {

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::PermissionDenied: return "PermissionDenied";
    case ErrorKind::AlreadyExists: return "AlreadyExists";
    case ErrorKind::InvalidInput: return "InvalidInput";
    case ErrorKind::InvalidData: return "InvalidData";
    case ErrorKind::TimedOut: return "TimedOut";
    case ErrorKind::Interrupted: return "Interrupted";
    case ErrorKind::UnexpectedEof: return "UnexpectedEof";
    case ErrorKind::WriteZero: return "WriteZero";
    case ErrorKind::Unsupported: return "Unsupported";
    case ErrorKind::OutOfMemory: return "OutOfMemory";
    case ErrorKind::WouldBlock: return "WouldBlock";
    case ErrorKind::TooManyOpenFiles: return "TooManyOpenFiles";
    case ErrorKind::FileTooLarge: return "FileTooLarge";
    case ErrorKind::ResourceBusy: return "ResourceBusy";
    case ErrorKind::Other: return "Other";
  }
  // Reached only for a value outside the enumerators, such as a cast integer.
  return "Other";
}

bool is_transient(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Interrupted:
    case ErrorKind::OutOfMemory:
    case ErrorKind::WouldBlock:
    case ErrorKind::TooManyOpenFiles: return true;
    default: return false;
  }
}

Error Error::custom(ErrorKind kind, std::string message) {
  return Error(kind, std::nullopt, std::move(message), false);
}

Error Error::other(std::string message) { return custom(ErrorKind::Other, std::move(message)); }

// The caller's kind is kept as given; it is not derived from the code.
Error Error::os(int code, ErrorKind kind, std::string message) { return Error(kind, code, std::move(message), true); }

namespace {
// Codes not listed map to Other; EBUSY, for example, gives Other, not ResourceBusy.
ErrorKind kind_of_errno(int code) {
  switch (code) {
    case ENOENT: return ErrorKind::NotFound;
    case EACCES:
    case EPERM: return ErrorKind::PermissionDenied;
    case EEXIST: return ErrorKind::AlreadyExists;
    case EINVAL: return ErrorKind::InvalidInput;
    case ETIMEDOUT: return ErrorKind::TimedOut;
    case EINTR: return ErrorKind::Interrupted;
    case ENOMEM: return ErrorKind::OutOfMemory;
    case EAGAIN: return ErrorKind::WouldBlock;  // also EWOULDBLOCK
    case EMFILE:
    case ENFILE: return ErrorKind::TooManyOpenFiles;
    case EFBIG: return ErrorKind::FileTooLarge;
    case ENOSYS:
    case EOPNOTSUPP: return ErrorKind::Unsupported;
    default: return ErrorKind::Other;
  }
}

// Debug form of a text: double quotes, with quote, backslash and control characters escaped.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}
}  // namespace

// Example: ENOENT becomes NotFound with strerror's text, and display appends "(os error N)" with
// that code.
Error Error::from_errno(int code) { return os(code, kind_of_errno(code), std::strerror(code)); }

std::string Error::display() const {
  // Only os() sets the flag, and always together with a code, so os_code_ holds a value here.
  if (reported_by_os_) return message_ + " (os error " + std::to_string(*os_code_) + ")";
  return message_;
}

std::string Error::debug() const {
  if (reported_by_os_) {
    return "Os { code: " + std::to_string(*os_code_) + ", kind: " + std::string(error_kind_name(kind_)) +
           ", message: " + quoted(message_) + " }";
  }
  return "Custom { kind: " + std::string(error_kind_name(kind_)) + ", error: " + quoted(message_) + " }";
}

Error Error::context(std::string_view prefix) const {
  // Built from display(), so an OS error's "(os error N)" becomes part of the new message. The
  // false flag keeps later display calls from appending it twice. Example: prefix "opening" on an
  // OS error "Permission denied" gives "opening: Permission denied (os error N)".
  return Error(kind_, os_code_, std::string(prefix) + ": " + display(), false);
}

}  // namespace nudgelet::support
