/*
 * Matches requests against a flat route list and builds the plain-text and JSON rejection replies.
 * match compares the path, with the query stripped, by exact equality and then the method. A known
 * path with no fitting method yields 405 with an allow list gathered from every route on that
 * path; an unknown path yields 404. answer_before_body lets a transport refuse a JSON route's
 * request before buffering its body. is_json_media_type parses type, subtype and parameters by RFC
 * 9110 token rules.
 */
#include "api/router.hpp"

#include <algorithm>

#include "support/text.hpp"

namespace nudgelet::api {

namespace {

constexpr std::string_view plain_text_type = "text/plain; charset=utf-8";

bool is_header_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    // Tab and visible ASCII, space included, pass; any other control byte or any byte above 0x7E
    // fails the whole value.
    return b == 0x09 || (b >= 0x20 && b <= 0x7E);
  });
}

// RFC 9110 token characters.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Reads a token at `pos`; empty when there is none.
std::string_view take_token(std::string_view text, std::size_t& pos) {
  const std::size_t start = pos;
  while (pos < text.size() && is_token_char(text[pos])) ++pos;
  return text.substr(start, pos - start);
}

void skip_blanks(std::string_view text, std::size_t& pos) {
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
}

// `*( OWS ";" OWS name "=" ( token / quoted-string ) ) OWS`
bool parameters_well_formed(std::string_view text, std::size_t pos) {
  for (;;) {
    skip_blanks(text, pos);
    // Nothing, or only blanks, after the subtype counts as well formed.
    if (pos == text.size()) return true;
    if (text[pos] != ';') return false;
    ++pos;
    skip_blanks(text, pos);
    if (pos == text.size()) return true;  // a trailing ';' carries no parameter
    if (take_token(text, pos).empty()) return false;
    if (pos == text.size() || text[pos] != '=') return false;
    ++pos;
    // A quoted value skips the character after each backslash, so an escaped quote does not end
    // it; a missing closing quote fails.
    if (pos < text.size() && text[pos] == '"') {
      ++pos;
      while (pos < text.size() && text[pos] != '"') {
        if (text[pos] == '\\') ++pos;
        ++pos;
      }
      if (pos >= text.size()) return false;
      ++pos;
    } else if (take_token(text, pos).empty()) {
      return false;
    }
  }
}

const std::string* first_header(const Request& request, std::string_view name) {
  for (const auto& [n, v] : request.headers)
    if (support::equals_ignoring_ascii_case(n, name)) return &v;
  return nullptr;
}

std::string_view allow_text(RouteMethod method) { return method == RouteMethod::Get ? "GET,HEAD" : "POST"; }

bool method_matches(RouteMethod route, std::string_view method) {
  // HEAD requests are served by GET routes.
  if (route == RouteMethod::Get) return method == "GET" || method == "HEAD";
  return method == "POST";
}

}  // namespace

void Router::add(RouteMethod method, std::string path, Endpoint endpoint, RouteBody body) {
  routes_.push_back(Route{method, std::move(path), std::move(endpoint), body});
}

std::vector<std::pair<RouteMethod, std::string>> Router::routes() const {
  std::vector<std::pair<RouteMethod, std::string>> out;
  out.reserve(routes_.size());
  for (const auto& route : routes_) out.emplace_back(route.method, route.path);
  return out;
}

std::expected<const Router::Route*, Response> Router::match(const Request& request) const {
  const std::string_view path = request_path(request);
  std::string allow;
  bool path_known = false;
  for (const auto& route : routes_) {
    if (route.path != path) continue;
    path_known = true;
    // Routes are tried in the order added; the first on this path whose method fits wins.
    if (method_matches(route.method, request.method)) return &route;
    if (!allow.empty()) allow += ',';
    // Several routes on one path join their texts, e.g. a GET and a POST route give
    // "GET,HEAD,POST".
    allow += allow_text(route.method);
  }
  if (!path_known) return std::unexpected(not_found_reply());
  return std::unexpected(method_not_allowed_reply(std::move(allow)));
}

Answer Router::answer(const Request& request) const {
  auto route = match(request);
  // A 404 or 405 becomes the answer directly, without running any endpoint.
  if (!route) return std::move(route.error());
  return (*route)->endpoint(request);
}

// Any blocking work runs on the calling thread here.
Response Router::handle(const Request& request) const { return reply_now(answer(request)); }

std::optional<Response> Router::answer_before_body(const Request& request) const {
  auto route = match(request);
  if (!route) return std::move(route.error());
  // Routes without a JSON body get no precheck; nullopt lets the transport go on reading the body.
  if ((*route)->body == RouteBody::Json) return json_body_precheck(request);
  return std::nullopt;
}

std::string_view request_path(const Request& request) {
  const std::string_view target = request.target;
  // With no '?', find gives npos and substr keeps the whole target.
  return target.substr(0, target.find('?'));
}

std::string_view request_query(const Request& request) {
  const std::string_view target = request.target;
  const std::size_t mark = target.find('?');
  // A target ending in '?' gives an empty query, the same as having no '?' at all.
  return mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
}

Response not_found_reply() { return Response{404, {}, {}}; }

Response method_not_allowed_reply(std::string allow) { return Response{405, {{"allow", std::move(allow)}}, {}}; }

Response plain_text_reply(std::uint16_t status, std::string text) {
  return Response{status, {{"content-type", std::string(plain_text_type)}}, std::move(text)};
}

Response json_reply(const HandlerReply& reply) {
  return Response{reply.status, {{"content-type", "application/json"}}, reply.json};
}

bool is_json_media_type(std::string_view content_type) {
  std::size_t pos = 0;
  const std::string_view type = take_token(content_type, pos);
  if (type.empty() || pos == content_type.size() || content_type[pos] != '/') return false;
  ++pos;
  const std::string_view subtype = take_token(content_type, pos);
  // Parameters are only checked for form, never read, so the charset value does not matter.
  if (subtype.empty() || !parameters_well_formed(content_type, pos)) return false;
  if (!support::equals_ignoring_ascii_case(type, "application")) return false;
  if (support::equals_ignoring_ascii_case(subtype, "json")) return true;
  // Example: "application/vnd.x+json; charset=utf-8" passes on the part after the last '+', since
  // '.', '+' and '-' are all token characters.
  const std::size_t plus = subtype.rfind('+');
  return plus != std::string_view::npos && support::equals_ignoring_ascii_case(subtype.substr(plus + 1), "json");
}

std::optional<Response> json_body_precheck(const Request& request) {
  const std::string* content_type = first_header(request, "content-type");
  // The type is checked first, so a wrong type answers 415 even when the body was also too long.
  if (content_type == nullptr || !is_header_text(*content_type) || !is_json_media_type(*content_type))
    return plain_text_reply(415, "Expected request with `Content-Type: application/json`");
  // Either the transport's own stop at the limit or a buffered body longer than 8192 bytes answers
  // 413.
  if (request.body_over_limit || request.body.size() > request_body_limit)
    return plain_text_reply(413, "Failed to buffer the request body: length limit exceeded");
  if (request.body_error) return plain_text_reply(400, "Failed to buffer the request body: " + *request.body_error);
  return std::nullopt;
}

Response json_rejection(const support::json::ReadError& error) {
  // Syntax errors answer 400; every other error class answers 422.
  if (error.error_class == support::json::ErrorClass::Syntax)
    return plain_text_reply(400, "Failed to parse the request body as JSON: " + error.display());
  return plain_text_reply(422, "Failed to deserialize the JSON body into the target type: " + error.display());
}

Response query_rejection(std::string_view text) {
  // The caller's text is appended as given.
  return plain_text_reply(400, "Failed to deserialize query string: " + std::string(text));
}

}  // namespace nudgelet::api
