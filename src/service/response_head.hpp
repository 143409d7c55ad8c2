#pragma once
// The head of a reply as HTTP/1.1 and HTTP/2 both send it after their status: the router's own
// fields in their order, less those that frame the message; then content-length, the length of
// the body (on a reply to HEAD, the body that is left out); then, for a connection that ends
// after the reply, "connection: close"; then the date.

#include <array>
#include <cstddef>
#include <string_view>

#include "api/http.hpp"

namespace nudgelet::service {

// The current time as an HTTP date, refreshed once a second per thread.
std::string_view http_date_now();

// The decimal digits of a number, in a buffer of their own.
class DecimalText {
 public:
  explicit DecimalText(std::size_t value);
  std::string_view view() const { return {digits_.data(), length_}; }

 private:
  std::array<char, 24> digits_{};
  std::size_t length_ = 0;
};

// Fields the transport writes itself, whatever the router put in their place.
bool is_framing_field(std::string_view name);

// The fields of one reply's head; `response` must outlive it.
class ResponseHead {
 public:
  // `close`: the connection ends after this reply (HTTP/1.1 only).
  ResponseHead(const api::Response& response, bool close)
      : response_(response), length_(response.body.size()), close_(close) {}

  // Calls `field(name, value)` for each field, in the order they are sent; the views stay valid
  // while the head does.
  template <class Field>
  void for_each_field(Field&& field) const {
    for (const auto& [name, value] : response_.headers)
      if (!is_framing_field(name)) field(std::string_view(name), std::string_view(value));
    field(std::string_view("content-length"), length_.view());
    if (close_) field(std::string_view("connection"), std::string_view("close"));
    field(std::string_view("date"), http_date_now());
  }

 private:
  const api::Response& response_;
  DecimalText length_;
  bool close_;
};

}  // namespace nudgelet::service
