#pragma once
// HTTP/1.1: a request parser that fills an api::Request directly (no intermediate message), the
// writer of a reply's head and body, and the session that serves a connection with them.

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

#include "api/http.hpp"
#include "service/connection.hpp"

namespace nudgelet::service {

// A target in absolute form ("http://host:port/path?query", as sent to proxies) as the origin
// form that other requests and HTTP/2's :path carry ("/path?query", "/" for an empty path);
// any other target unchanged.
std::string origin_form_target(std::string_view target);

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // Request head fields of all lines together may not exceed this.
  static constexpr std::size_t max_header_bytes = 64 * 1024;

  // Fills `request` (which should be empty); keeps at most `body_limit` body bytes and then stops
  // with body_over_limit set.
  RequestParser(api::Request& request, std::size_t body_limit);

  bool over_limit() const { return request_.body_over_limit; }
  bool expects_continue() const { return expect_continue_; }
  int http_version() const { return version_; }

 private:
  void on_request_impl(boost::beast::http::verb method, boost::beast::string_view method_str,
                       boost::beast::string_view target, int version, boost::beast::error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length, boost::beast::error_code& ec) override;
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view extensions,
                            boost::beast::error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, boost::beast::string_view body,
                                 boost::beast::error_code& ec) override;
  void on_finish_impl(boost::beast::error_code&) override {}

  std::size_t take_body(std::string_view data, boost::beast::error_code& ec);

  api::Request& request_;
  std::size_t body_limit_;
  int version_ = 11;
  bool expect_continue_ = false;
  bool transfer_encoding_ = false;
};

// Appends the reply's status line and head (see response_head.hpp), then the body unless the
// request was HEAD.
void write_http1_response(std::string& out, const api::Response& response, bool head_request, bool close);

// The reply to a request head that cannot be parsed or is too large.
void write_http1_error(std::string& out, unsigned status);

// Serves requests one after another on the connection (keep-alive) until the peer or a graceful
// stop ends it, a request ends it ("connection: close", a body not read), or its framing fails;
// then closes the connection.
template <class Stream>
Task<> serve_http1(Connection<Stream>& connection);

}  // namespace nudgelet::service
