#pragma once
// An error code of the socket layer as this program's error value, with the system's text.

#include <boost/system/error_code.hpp>

#include "support/error.hpp"

namespace nudgelet::service {

// System codes keep their number and get the operating system's own message: strerror's on
// POSIX, FormatMessage's on Windows (whose socket codes strerror does not know).
support::Error os_error(const boost::system::error_code& ec);

}  // namespace nudgelet::service
