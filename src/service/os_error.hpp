#pragma once
// An error code of the socket layer as this program's error value, with the system's text.

#include <boost/system/error_code.hpp>

#include "support/error.hpp"

namespace nudgelet::service {

inline support::Error os_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return support::Error::from_errno(ec.value());
  return support::Error::other(ec.message());
}

}  // namespace nudgelet::service
