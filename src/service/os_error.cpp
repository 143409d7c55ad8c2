/*
 * System-category codes keep their number through the platform's socket error; codes of other
 * categories keep only their message.
 */
#include "service/os_error.hpp"

#include "platform/os_sockets.hpp"

namespace nudgelet::service {

support::Error os_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return platform::socket_error(ec.value());
  return support::Error::other(ec.message());
}

}  // namespace nudgelet::service
