#include "service/http1.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <ctime>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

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

std::string_view http_date_now() {
  thread_local std::time_t cached_second = 0;
  thread_local std::array<char, 40> text{};
  thread_local std::size_t length = 0;
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (now != cached_second || length == 0) {
    std::tm parts{};
#ifdef _WIN32
    gmtime_s(&parts, &now);
#else
    gmtime_r(&now, &parts);
#endif
    length = std::strftime(text.data(), text.size(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
    cached_second = now;
  }
  return {text.data(), length};
}

namespace {

void append_number(std::string& out, std::size_t value) {
  std::array<char, 24> digits{};
  auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  out.append(digits.data(), end);
}

void append_status_line(std::string& out, unsigned status) {
  out.append("HTTP/1.1 ");
  append_number(out, status);
  out.push_back(' ');
  const auto reason = http::obsolete_reason(http::int_to_status(status));
  out.append(reason.data(), reason.size());
  out.append("\r\n");
}

bool is_framing_header(std::string_view name) {
  return name == "content-length" || name == "transfer-encoding" || name == "connection" || name == "date";
}

}  // namespace

void write_http1_response(std::string& out, const api::Response& response, bool head_request, bool close) {
  out.reserve(out.size() + 160 + response.body.size());
  append_status_line(out, response.status);
  bool length_given = false;
  for (const auto& [name, value] : response.headers) {
    // A reply to HEAD has no body, so the length the GET would have had comes from the router.
    if (head_request && name == "content-length" && !length_given) {
      length_given = true;
      out.append(name).append(": ").append(value).append("\r\n");
      continue;
    }
    if (is_framing_header(name)) continue;
    out.append(name).append(": ").append(value).append("\r\n");
  }
  if (!length_given) {
    out.append("content-length: ");
    append_number(out, response.body.size());
    out.append("\r\n");
  }
  if (close) out.append("connection: close\r\n");
  out.append("date: ").append(http_date_now()).append("\r\n\r\n");
  if (!head_request) out.append(response.body);
}

void write_http1_error(std::string& out, unsigned status) {
  append_status_line(out, status);
  out.append("content-length: 0\r\nconnection: close\r\ndate: ").append(http_date_now()).append("\r\n\r\n");
}

}  // namespace nudgelet::service
