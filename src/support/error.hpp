#pragma once
// Errors are values: a kind, a display text and, for OS failures, the OS code.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace nudgelet::support {

enum class ErrorKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  InvalidInput,
  InvalidData,
  TimedOut,
  Interrupted,
  UnexpectedEof,
  WriteZero,
  Unsupported,
  OutOfMemory,
  WouldBlock,
  TooManyOpenFiles,
  FileTooLarge,
  // Another program holds the file open and does not share it (Windows' sharing and lock
  // violations): the file is busy for now, not damaged.
  ResourceBusy,
  Other,
};

std::string_view error_kind_name(ErrorKind kind);

// A failure that says nothing about the thing it was about: the process or the system ran out of
// descriptors or memory, or the call was interrupted or would have blocked. Trying again later may
// well succeed.
bool is_transient(ErrorKind kind);

class Error {
 public:
  // An error made by the program itself: kind and message.
  static Error custom(ErrorKind kind, std::string message);
  // Shorthand for custom(ErrorKind::Other, message).
  static Error other(std::string message);
  // An error the OS reported, with its code and the system's message text.
  static Error os(int code, ErrorKind kind, std::string message);
  // An errno value, with strerror's text and the matching kind.
  static Error from_errno(int code);

  ErrorKind kind() const { return kind_; }
  std::optional<int> os_code() const { return os_code_; }
  const std::string& message() const { return message_; }

  // "message" for custom errors, "message (os error N)" for OS errors.
  std::string display() const;
  // Custom { kind: K, error: "M" } or Os { code: N, kind: K, message: "M" }.
  std::string debug() const;

  // The same error behind a prefix. Its display text is the prefix, ": " and the display text it had;
  // it renders as the program's own error (Custom { … }), as it always has, but keeps the kind and the
  // OS code, so a caller can still tell, say, a process out of descriptors from a damaged file.
  Error context(std::string_view prefix) const;

  bool operator==(const Error&) const = default;

 private:
  Error(ErrorKind kind, std::optional<int> code, std::string message, bool reported_by_os)
      : kind_(kind), os_code_(code), message_(std::move(message)), reported_by_os_(reported_by_os) {}
  ErrorKind kind_;
  std::optional<int> os_code_;
  std::string message_;
  // The message is the system's own text: display adds "(os error N)", debug is the Os { … } form.
  bool reported_by_os_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error::other(std::move(message)));
}

}  // namespace nudgelet::support
