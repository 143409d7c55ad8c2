// Socket errors as error values: the OS code and the OS's own text for it (FormatMessage on
// Windows, whose socket codes strerror renders as "Unknown error").
#include "service/os_error.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include "support/os_error_text.hpp"

namespace nudgelet::service {
namespace {

TEST(OsError, SocketCodesKeepTheirNumberAndTheSystemsText) {
  const support::Error in_use = os_error(boost::asio::error::address_in_use);
  EXPECT_EQ(in_use.display(), nudgelet::testing::address_in_use_text());
  const support::Error too_long = os_error(boost::asio::error::message_size);
  EXPECT_EQ(too_long.display(), nudgelet::testing::message_too_long_text());
#ifdef _WIN32
  EXPECT_EQ(in_use.os_code(), 10048);
  EXPECT_EQ(too_long.os_code(), 10040);
  EXPECT_EQ(in_use.message().find("Unknown error"), std::string::npos) << in_use.message();
#else
  EXPECT_EQ(in_use.os_code(), 98);
#endif
}

TEST(OsError, OtherCategoriesAreTheirMessage) {
  const support::Error eof = os_error(boost::asio::error::eof);
  EXPECT_FALSE(eof.os_code());
  EXPECT_EQ(eof.display(), boost::system::error_code(boost::asio::error::eof).message());
}

}  // namespace
}  // namespace nudgelet::service
