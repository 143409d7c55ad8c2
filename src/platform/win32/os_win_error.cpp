/*
 * Turns Windows and Winsock error codes into the program's error values, and converts text between
 * UTF-8 and the UTF-16 of the wide API. windows_error carries the system's message text and a kind
 * chosen from the code; last_error passes the thread's last error through it. Any code not listed
 * in kind_of gets the kind Other.
 */
#include "platform/win32/os_win_error.hpp"

#include "support/text.hpp"

namespace nudgelet::platform::win32 {

using support::ErrorKind;

namespace {
// Winsock codes share the same number space as system codes, so socket errors such as WSAEINTR and
// WSAEWOULDBLOCK are mapped here as well.
ErrorKind kind_of(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_NOT_FOUND: return ErrorKind::NotFound;
    case ERROR_ACCESS_DENIED: return ErrorKind::PermissionDenied;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return ErrorKind::ResourceBusy;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS: return ErrorKind::AlreadyExists;
    case ERROR_INVALID_PARAMETER: return ErrorKind::InvalidInput;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_NONPAGED_SYSTEM_RESOURCES:
    case ERROR_PAGED_SYSTEM_RESOURCES:
    case ERROR_WORKING_SET_QUOTA:
    case ERROR_PAGEFILE_QUOTA:
    case ERROR_COMMITMENT_LIMIT:
    case ERROR_NOT_ENOUGH_QUOTA: return ErrorKind::OutOfMemory;
    case ERROR_TOO_MANY_OPEN_FILES: return ErrorKind::TooManyOpenFiles;
    case ERROR_FILE_TOO_LARGE: return ErrorKind::FileTooLarge;
    case ERROR_OPERATION_ABORTED:
    case WSAEINTR: return ErrorKind::Interrupted;
    case WSAEWOULDBLOCK: return ErrorKind::WouldBlock;
    case ERROR_CALL_NOT_IMPLEMENTED:
    case ERROR_NOT_SUPPORTED: return ErrorKind::Unsupported;
    case WAIT_TIMEOUT:
    case ERROR_TIMEOUT: return ErrorKind::TimedOut;
    default: return ErrorKind::Other;
  }
}
}  // namespace

support::Error windows_error(DWORD code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address through the cast
  // pointer, so it must be released with LocalFree. IGNORE_INSERTS leaves %1-style placeholders
  // unexpanded, since no arguments are passed.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n ? std::wstring(buffer, n) : std::wstring();
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.pop_back();
  // A code with no system message, such as 12345, becomes "OS Error 12345".
  std::string message = text.empty() ? "OS Error " + std::to_string(code) : narrow(text);
  return support::Error::os(static_cast<int>(code), kind_of(code), std::move(message));
}

support::Error last_error() { return windows_error(GetLastError()); }

std::wstring widen(std::string_view utf8) {
  // Text from outside may not be valid UTF-8; it then goes to Windows with U+FFFD in its place.
  std::u16string units =
      support::is_valid_utf8(utf8) ? support::to_utf16(utf8) : support::to_utf16(support::utf8_lossy(utf8));
  // wchar_t is 16 bits on Windows, so each UTF-16 unit is copied one to one.
  return std::wstring(units.begin(), units.end());
}

std::string narrow(std::wstring_view wide) {
  // The wide text is read in place as char16_t units, which have the same size and meaning as
  // wchar_t on Windows.
  return support::utf16_to_utf8_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
}

}  // namespace nudgelet::platform::win32
