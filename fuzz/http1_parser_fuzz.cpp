// The HTTP/1.1 request parser as a connection drives it: the input is what a peer sends on one
// connection, handed over in pieces whose size the first byte picks; requests follow each other
// while the connection would stay open. No request may keep more body than the limit, and a
// finished request that names a transfer coding must have been read as chunked.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "api/http.hpp"
#include "fuzz_common.hpp"
#include "service/http1.hpp"

using namespace nudgelet;
namespace http = boost::beast::http;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string buffered;  // what the connection has read but the parser not yet taken

  for (int requests = 0; requests < 64; ++requests) {
    api::Request request;
    service::RequestParser parser(request, api::request_body_limit);
    boost::beast::error_code ec;
    while (!parser.is_done()) {
      if (buffered.empty() || ec == http::error::need_more) {
        if (rest.empty()) return 0;  // the peer stopped sending
        const std::size_t n = std::min(piece, rest.size());
        buffered.append(rest.substr(0, n));
        rest.remove_prefix(n);
      }
      ec = {};
      const std::size_t used = parser.put(boost::asio::buffer(buffered), ec);
      buffered.erase(0, used);
      if (ec == http::error::need_more) continue;
      if (ec) return 0;  // refused: the connection answers 400/413/431 and closes
      if (parser.is_header_done() && !parser.is_done()) {
        const auto length = parser.content_length();
        if (length && *length > api::request_body_limit) return 0;  // refused unread
      }
    }
    if (request.body.size() > api::request_body_limit) std::abort();
    for (const auto& [name, value] : request.headers)
      if (name == "transfer-encoding" && !parser.chunked()) std::abort();
    if (!parser.keep_alive()) return 0;
  }
  return 0;
}
