// Inputs found by fuzzing the HTTP/1.1 request parser, replayed the way a connection meets them:
// a few bytes per read.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "service/http1.hpp"

namespace nudgelet::service {
namespace {

// Feeds the reads in order, keeping what the parser has not taken, as the connection's buffer
// does; true when a request came out.
bool parse_in_reads(const std::vector<std::string_view>& reads, api::Request& request) {
  RequestParser parser(request, api::request_body_limit);
  std::string buffered;
  for (std::string_view read : reads) {
    buffered.append(read);
    boost::beast::error_code ec;
    const std::size_t used = parser.put(boost::asio::buffer(buffered), ec);
    buffered.erase(0, used);
    if (ec && ec != boost::beast::http::error::need_more) return false;
    if (parser.is_done()) return true;
  }
  return false;
}

TEST(Http1FuzzRegressions, AFinalChunkWhoseTrailerEndArrivesByteByByte) {
  // Beast 1.81 asserts (wrongly: 1.86 relaxed it) when the final chunk "0\r\n" is followed by a
  // read holding only "\r"; the assertion handler lets that one pass in builds with assertions.
  api::Request request;
  ASSERT_TRUE(parse_in_reads({"POST / HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n", "0\r\n", "\r", "\n"}, request));
  EXPECT_EQ(request.body, "");
}

}  // namespace
}  // namespace nudgelet::service
