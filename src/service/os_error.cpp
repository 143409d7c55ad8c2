#include "service/os_error.hpp"

#ifdef _WIN32
#include <winsock2.h>

#include "platform/win32/os_win_error.hpp"
#endif

namespace nudgelet::service {

support::Error os_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) {
#ifdef _WIN32
    return platform::win32::windows_error(static_cast<DWORD>(ec.value()));
#else
    return support::Error::from_errno(ec.value());
#endif
  }
  return support::Error::other(ec.message());
}

}  // namespace nudgelet::service
