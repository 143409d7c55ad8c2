#pragma once
// The transport-independent request and response that the route table works on. The HTTP/1.1 and
// HTTP/2 transports of the network service only translate to and from these.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace nudgelet::api {

// The IP part of the connection's remote socket address, as text ("127.0.0.1", "::1"), and its port.
struct PeerAddress {
  std::string ip;
  std::uint16_t port = 0;
  bool operator==(const PeerAddress&) const = default;
};

using Headers = std::vector<std::pair<std::string, std::string>>;  // names in lower case, in order

struct Request {
  std::string method;  // "GET", "HEAD", "POST", ...
  std::string target;  // path and optional "?query"
  Headers headers;
  std::string body;
  // The transport stopped reading the body: it was longer than the limit it was given.
  bool body_over_limit = false;
  // The body could not be read for another reason (its error text).
  std::optional<std::string> body_error;
  PeerAddress peer;

  // Values of a header (name in lower case), in order.
  std::vector<std::string_view> header_values(std::string_view name) const;
};

struct Response {
  std::uint16_t status = 200;
  Headers headers;
  std::string body;
};

// The work that makes a reply when making it may keep its thread waiting (paced key strokes, a
// child program, the security screen, a packet sent): the server runs it on its blocking pool,
// not on the event loop that read the request. It holds its inputs, read from the request already.
template <class Reply>
struct BlockingWork {
  std::function<Reply()> run;
};

// A reply made at once, or the work that makes it.
template <class Reply>
using ReplyOrWork = std::variant<Reply, BlockingWork<Reply>>;

// What the route table gives for a request.
using Answer = ReplyOrWork<Response>;

// The reply of an answer, its work run on the calling thread.
Response reply_now(Answer answer);

// The largest body any route reads; transports stop buffering one byte past it.
constexpr std::size_t request_body_limit = 8192;

}  // namespace nudgelet::api
