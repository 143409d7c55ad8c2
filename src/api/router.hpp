#pragma once
// The route table: exact method and path matching, HEAD on GET routes, input extraction, and the
// HTTP server's own replies to requests that never reach a handler (plain text or empty).
//
// Order of work: match the path (404) and the method (405 with `allow`), then extract the
// handler's inputs: the query (400 "Failed to deserialize query string: ..."), or the JSON body:
// content type (415), size (413) or another read failure (400), then syntax (400) or shape (422).

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.hpp"
#include "api/replies.hpp"
#include "support/json.hpp"

namespace nudgelet::api {

enum class RouteMethod { Get, Post };

// Whether a route's endpoint reads a JSON body (and so checks the content type and size first).
enum class RouteBody { Ignored, Json };

class Router {
 public:
  // Runs with the request once method and path matched; for GET routes also on HEAD, whose
  // reply the transport sends without its body (but with its length).
  // Its answer is a reply, or (where making it may block) the work that makes it.
  using Endpoint = std::function<Answer(const Request&)>;

  void add(RouteMethod method, std::string path, Endpoint endpoint, RouteBody body = RouteBody::Ignored);

  // Answers one request; never throws for bad input. Work that may block is left to the caller
  // to run where it should.
  Answer answer(const Request& request) const;
  // The same with that work run on the calling thread.
  Response handle(const Request& request) const;

  // What the request's head alone decides, before its body is read: 404, 405, or on a JSON-body
  // route 415 or 413 (when the transport flagged a declared length over the limit). Nothing when
  // the body is needed. Runs no endpoint.
  std::optional<Response> answer_before_body(const Request& request) const;

  // The routes in registration order.
  std::vector<std::pair<RouteMethod, std::string>> routes() const;

 private:
  struct Route {
    RouteMethod method;
    std::string path;
    Endpoint endpoint;
    RouteBody body;
  };
  // The route for the request's path and method, or the 404 or 405 reply.
  std::expected<const Route*, Response> match(const Request& request) const;

  std::vector<Route> routes_;
};

// --- Pieces of a request ---------------------------------------------------------------------

// The target up to the first '?', and the raw text after it ("" when there is none).
std::string_view request_path(const Request& request);
std::string_view request_query(const Request& request);

// --- The server's own replies ----------------------------------------------------------------

Response not_found_reply();                           // 404, empty
Response method_not_allowed_reply(std::string allow);  // 405, empty, `allow` header
Response plain_text_reply(std::uint16_t status, std::string text);
// A handler's reply: its status, content type application/json and the envelope.
Response json_reply(const HandlerReply& reply);

// "application/json", "application/json; charset=utf-8", "application/vnd.x+json", ...
bool is_json_media_type(std::string_view content_type);

// Content type, then size, then other read failures, for a JSON-body route: the rejection
// reply, or nothing when the body may be read.
std::optional<Response> json_body_precheck(const Request& request);
// 400 "Failed to parse the request body as JSON: ..." or 422 "Failed to deserialize the JSON
// body into the target type: ...".
Response json_rejection(const support::json::ReadError& error);
// 400 "Failed to deserialize query string: <text>".
Response query_rejection(std::string_view text);

// --- Extraction ------------------------------------------------------------------------------

// Reads a JSON body with `reader` (support::json::Read<T>(std::string_view body)), or gives the
// rejection reply.
template <class Reader>
auto extract_json_body(const Request& request, Reader&& reader)
    -> std::expected<typename std::invoke_result_t<Reader, std::string_view>::value_type, Response> {
  if (auto rejected = json_body_precheck(request)) return std::unexpected(std::move(*rejected));
  auto read = reader(std::string_view(request.body));
  if (!read) return std::unexpected(json_rejection(read.error()));
  return std::move(*read);
}

namespace detail {
inline std::string error_text(const std::string& text) { return text; }
template <class E>
  requires requires(const E& e) { e.display(); }
std::string error_text(const E& e) {
  return e.display();
}
}  // namespace detail

// Reads the raw query with `reader` (std::expected<T, E>(std::string_view raw_query), where E is
// a text or has display()), or gives the 400 rejection.
template <class Reader>
auto extract_query(const Request& request, Reader&& reader)
    -> std::expected<typename std::invoke_result_t<Reader, std::string_view>::value_type, Response> {
  auto read = reader(request_query(request));
  if (!read) return std::unexpected(query_rejection(detail::error_text(read.error())));
  return std::move(*read);
}

}  // namespace nudgelet::api
