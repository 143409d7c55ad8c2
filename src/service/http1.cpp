#include "service/http1.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include "service/response_head.hpp"

namespace nudgelet::service {

namespace http = boost::beast::http;

RequestParser::RequestParser(api::Request& request, std::size_t body_limit)
    : request_(request), body_limit_(body_limit) {
  this->header_limit(static_cast<std::uint32_t>(max_header_bytes));
  // The limit is applied by take_body, which keeps the request for the router to refuse.
  this->body_limit(boost::none);
  this->eager(true);
}

std::string origin_form_target(std::string_view target) {
  if (!target.empty() && target.front() == '/') return std::string(target);
  std::size_t authority = 0;
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && boost::beast::iequals(target.substr(0, scheme.size()), scheme)) {
      authority = scheme.size();
      break;
    }
  }
  if (authority == 0) return std::string(target);
  const std::size_t rest = std::min(target.find_first_of("/?", authority), target.size());
  std::string origin(target.substr(rest));
  if (origin.empty() || origin.front() == '?') origin.insert(origin.begin(), '/');
  return origin;
}

void RequestParser::on_request_impl(http::verb, boost::beast::string_view method_str, boost::beast::string_view target,
                                    int version, boost::beast::error_code&) {
  // Room for the fields of most requests, taken once a request has begun (not by a connection
  // that waits for one).
  request_.headers.reserve(16);
  request_.method.assign(method_str.data(), method_str.size());
  request_.target = origin_form_target(std::string_view(target.data(), target.size()));
  version_ = version;
}

void RequestParser::on_field_impl(http::field name, boost::beast::string_view name_string,
                                  boost::beast::string_view value, boost::beast::error_code&) {
  auto& [n, v] = request_.headers.emplace_back();
  n.resize(name_string.size());
  for (std::size_t i = 0; i < name_string.size(); ++i) {
    const char c = name_string[i];
    n[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  v.assign(value.data(), value.size());
  if (name == http::field::expect && boost::beast::iequals(value, "100-continue")) expect_continue_ = true;
  if (name == http::field::transfer_encoding) transfer_encoding_ = true;
}

void RequestParser::on_header_impl(boost::beast::error_code& ec) {
  // A transfer coding other than chunked last leaves the body's length unknown: without this the
  // parser would take the body as empty and read its bytes as the next request.
  if (transfer_encoding_ && !this->chunked()) ec = http::error::bad_transfer_encoding;
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                                      boost::beast::error_code& ec) {
  if (content_length) {
    if (*content_length > body_limit_) {
      request_.body_over_limit = true;
      ec = http::error::body_limit;
      return;
    }
    request_.body.reserve(static_cast<std::size_t>(*content_length));
  }
}

std::size_t RequestParser::take_body(std::string_view data, boost::beast::error_code& ec) {
  if (request_.body.size() + data.size() > body_limit_) {
    request_.body_over_limit = true;
    ec = http::error::body_limit;
    return 0;
  }
  request_.body.append(data);
  return data.size();
}

std::size_t RequestParser::on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) {
  return take_body(std::string_view(body.data(), body.size()), ec);
}

void RequestParser::on_chunk_header_impl(std::uint64_t size, boost::beast::string_view, boost::beast::error_code& ec) {
  if (request_.body.size() + size > body_limit_) {
    request_.body_over_limit = true;
    ec = http::error::body_limit;
  }
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                              boost::beast::error_code& ec) {
  return take_body(std::string_view(body.data(), body.size()), ec);
}

namespace {

void append_status_line(std::string& out, unsigned status) {
  out.append("HTTP/1.1 ").append(DecimalText(status).view()).push_back(' ');
  const auto reason = http::obsolete_reason(http::int_to_status(status));
  out.append(reason.data(), reason.size());
  out.append("\r\n");
}

}  // namespace

void write_http1_response(std::string& out, const api::Response& response, bool head_request, bool close) {
  out.reserve(out.size() + 160 + response.body.size());
  append_status_line(out, response.status);
  ResponseHead(response, close).for_each_field([&out](std::string_view name, std::string_view value) {
    out.append(name).append(": ").append(value).append("\r\n");
  });
  out.append("\r\n");
  if (!head_request) out.append(response.body);
}

void write_http1_error(std::string& out, unsigned status) {
  append_status_line(out, status);
  out.append("content-length: 0\r\nconnection: close\r\ndate: ").append(http_date_now()).append("\r\n\r\n");
}

// --- the session ---------------------------------------------------------------------------------

namespace {

bool is_http_parse_error(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// A body usually arrives with its head, and reading the head leaves it in the buffer: parsed
// here, it costs no further trip through the loop. need_more is no error: the rest is read.
boost::system::error_code parse_buffered_body(RequestParser& parser, boost::beast::flat_buffer& buffer) {
  parser.eager(true);
  while (!parser.is_done() && buffer.size() > 0) {
    boost::system::error_code ec;
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == http::error::need_more) return {};
    if (ec) return ec;
    if (used == 0) break;
  }
  return {};
}

// One request on the connection, its first bytes read: its head (the rest of it read as needed,
// within the head-read limit armed by the caller), body, answer and reply. True when the
// connection goes on to the next request; false when it has ended or been ended here.
template <class Stream>
Task<bool> serve_request(Connection<Stream>& connection) {
  const ServerOptions& options = connection.options();
  auto& buffer = connection.buffer();
  api::Request request;
  request.peer = connection.peer();
  RequestParser parser(request, api::request_body_limit);

  // Most heads come whole in the first read: parsed here, without a further trip through the loop.
  // The head alone, as async_read_header parses it: the body is taken once the head has been seen.
  parser.eager(false);
  boost::system::error_code ec;
  buffer.consume(parser.put(buffer.data(), ec));
  if (ec == http::error::need_more) {
    connection.set_interruptible(true);
    auto [read_ec, n] = co_await http::async_read_header(connection.stream(), buffer, parser, use_task_tuple);
    connection.set_interruptible(false);
    if (connection.closed()) co_return false;
    ec = read_ec;
  }
  std::string out;
  if (ec) {
    if (ec == http::error::header_limit || is_http_parse_error(ec)) {
      connection.disarm_read();
      write_http1_error(out, ec == http::error::header_limit ? 431 : 400);
      const bool sent = co_await connection.write(out);
      if (sent) co_await connection.close_gracefully(PeerInput::unread);
      co_return false;
    }
    if (ec == asio::error::operation_aborted && connection.stop_requested()) {
      co_await asio::this_coro::reset_cancellation_state();
      co_await connection.close_gracefully(PeerInput::possible);
    }
    co_return false;  // the peer went away or the deadline passed
  }

  // A reply decided by the head alone, given instead of inviting the body.
  std::optional<api::Response> refused;
  if (!parser.is_done()) {
    const auto length = parser.content_length();
    const bool expects_continue = parser.expects_continue() && parser.http_version() >= 11;
    if (length && *length > api::request_body_limit) {
      request.body_over_limit = true;  // refused without reading a byte of it
    } else if (!(expects_continue && (refused = connection.answer_before_body(request)))) {
      if (expects_continue) {
        const bool sent = co_await connection.write("HTTP/1.1 100 Continue\r\n\r\n");
        if (!sent) co_return false;
      }
      boost::system::error_code body_ec = parse_buffered_body(parser, buffer);
      if (!body_ec && !parser.is_done()) {
        connection.arm_read(options.body_read_timeout);
        auto [read_ec, body_n] = co_await http::async_read(connection.stream(), buffer, parser, use_task_tuple);
        if (connection.closed()) co_return false;
        body_ec = read_ec;
      }
      if (body_ec && !parser.over_limit()) {
        if (!is_http_parse_error(body_ec)) co_return false;  // the peer went away or the deadline passed
        // The router refuses it; the framing is lost, so the connection ends after the reply.
        request.body_error = body_ec.message();
      }
    }
  }
  connection.disarm_read();

  const bool unread_body = request.body_over_limit || request.body_error || refused;
  const bool head = request.method == "HEAD";
  api::Response response;
  if (refused) {
    response = std::move(*refused);
  } else {
    response = co_await connection.answer(request, use_task);
    if (connection.closed()) co_return false;
  }
  const bool keep_alive = parser.keep_alive() && !unread_body && !connection.stop_requested();
  write_http1_response(out, response, head, !keep_alive);
  const bool sent = co_await connection.write(out);
  if (!sent) co_return false;
  if (!keep_alive) {
    // Unless the peer asked for the end, it may send its next request (one pipelined may be here
    // already) while the replies are still on their way to it.
    PeerInput input = PeerInput::none;
    if (unread_body || buffer.size() > 0)
      input = PeerInput::unread;
    else if (parser.keep_alive())
      input = PeerInput::possible;
    co_await connection.close_gracefully(input);
    co_return false;
  }
  co_return true;
}

}  // namespace

template <class Stream>
Task<> serve_http1(Connection<Stream>& connection) {
  const ServerOptions& options = connection.options();
  auto& buffer = connection.buffer();
  for (;;) {
    if (connection.stop_requested()) break;
    connection.arm_read(options.header_read_timeout);
    if (buffer.size() == 0) {
      // Waiting for a request holds no more than this frame and a small read: thousands of
      // connections may wait so, for minutes. Whatever the last request took has gone with it.
      connection.set_interruptible(true);
      const auto [ec] = co_await connection.read_some(true);
      connection.set_interruptible(false);
      if (connection.closed()) co_return;
      if (ec) {
        if (ec == asio::error::operation_aborted && connection.stop_requested()) {
          co_await asio::this_coro::reset_cancellation_state();
          break;
        }
        co_return;  // the peer went away or the deadline passed
      }
    }
    if (!co_await serve_request(connection)) co_return;
  }
  // Ended by a stop: the peer may be sending its next request.
  co_await connection.close_gracefully(buffer.size() > 0 ? PeerInput::unread : PeerInput::possible);
}

template Task<> serve_http1(Connection<Socket>&);
template Task<> serve_http1(Connection<TlsStream>&);

}  // namespace nudgelet::service
