/*
 * Drives `Router` through a fixture with two routes: GET /thing echoes its query, and POST /number
 * reads a JSON body. The tests pin path and method matching (404, or 405 with an Allow header),
 * HEAD being served by the GET route, and query extraction errors. They also pin the order of JSON
 * body rejections: content type (415), then size (413), then parsing (400), then shape (422).
 * `answer_before_body` is checked to decide what it can from the request head alone. The counters
 * `calls` and `handled` show whether a handler was entered and whether it got past extraction.
 */
#include "api/router.hpp"

#include <gtest/gtest.h>

#include <array>

#include "api_fixture.hpp"

namespace nudgelet::api {
namespace {

using testing::header_of;
using testing::make_request;
namespace json = support::json;

// A body of the form {"n": <i32>}.
struct Number {
  std::int32_t n = 0;
};

// Hand-written reader: it parses while ignoring trailing text, requires an object, matches fields
// by name, requires `n` and reads it as an i32. Errors pass through unchanged, except a bad `n`,
// which is prefixed via `within("n")`; that prefix is the "n: invalid type…" text in the
// wrong-shape case.
json::Read<Number> read_number(std::string_view body) {
  // `Trailing::Ignore` is why `{"n":7} {"n":8} trailing garbage` is accepted in
  // `AcceptedJsonBodies`.
  auto value = json::parse(body, json::Trailing::Ignore);
  if (!value) return std::unexpected(value.error());
  // A non-object top-level value such as `5` lands here and becomes a 422, not a 400 parse error.
  if (value->type != json::Type::Object) return std::unexpected(json::invalid_type(*value, "struct Number", value->end));
  constexpr std::array<std::string_view, 1> fields{"n"};
  // The slots line up with `fields` by index; a null slot means the key was absent.
  auto slots = json::match_fields(*value, fields);
  if (!slots) return std::unexpected(slots.error());
  if ((*slots)[0] == nullptr) return std::unexpected(json::missing_field("n", value->end));
  auto n = json::read_i32(*(*slots)[0]);
  if (!n) return std::unexpected(n.error().within("n"));
  return Number{*n};
}

// Fake query reader: the literal query "bad" fails with a duplicate-field message, and any other
// query, empty included, is echoed back as the result.
std::expected<std::string, std::string> read_query(std::string_view query) {
  if (query == "bad") return std::unexpected(std::string("duplicate field `device_id`"));
  return std::string(query);
}

// GET /thing echoes its query; POST /number answers with the number of its body.
struct RouterTest : ::testing::Test {
  RouterTest() {
    router.add(RouteMethod::Get, "/thing", [this](const Request& request) {
      // Counted on entry, before extraction, so any handler invocation shows up even when
      // extraction then refuses.
      ++calls;
      auto query = extract_query(request, read_query);
      // The extraction error is already a complete text/plain `Response` and is returned as it
      // stands.
      if (!query) return std::move(query.error());
      return json_reply(success("thing " + *query));
    });
    router.add(RouteMethod::Post, "/number", [this](const Request& request) {
      ++calls;
      auto number = extract_json_body(request, read_number);
      if (!number) return std::move(number.error());
      // Reached only when the body passed every check, so `handled` staying 0 proves that no
      // rejected body reached the endpoint.
      ++handled;
      return json_reply(success("n=" + std::to_string(number->n)));
    });
  }
  Router router;
  int calls = 0;
  int handled = 0;
};

TEST_F(RouterTest, UnknownPathsAndMethods) {
  struct Case {
    const char* method;
    const char* target;
    std::uint16_t status;
    const char* allow;
  };
  // 404 means no path matched; 405 means the path matched and Allow lists its methods, with a GET
  // route advertising HEAD as well. Paths match exactly, methods are case-sensitive, and the query
  // is ignored for matching.
  const Case cases[] = {
      {"GET", "/nothing", 404, ""},
      {"POST", "/nothing", 404, ""},
      {"GET", "/thing/", 404, ""},      // no trailing-slash variant
      {"GET", "/Thing", 404, ""},       // case-sensitive
      {"GET", "", 404, ""},
      {"POST", "/thing", 405, "GET,HEAD"},
      {"DELETE", "/thing", 405, "GET,HEAD"},
      {"get", "/thing", 405, "GET,HEAD"},  // methods are case-sensitive
      {"GET", "/number", 405, "POST"},
      {"HEAD", "/number", 405, "POST"},
      {"PUT", "/number?x=1", 405, "POST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const Response response = router.handle(make_request(c.method, c.target));
    EXPECT_EQ(response.status, c.status);
    // Router-level refusals carry neither a body nor a content type.
    EXPECT_TRUE(response.body.empty());
    EXPECT_EQ(header_of(response, "allow"), c.allow);
    EXPECT_EQ(header_of(response, "content-type"), "");
  }
  // Zero proves that every refusal happened before any handler ran.
  EXPECT_EQ(calls, 0);
}

// The transport leaves the body out and sends its length.
TEST_F(RouterTest, HeadRunsTheGetRoute) {
  // HEAD runs the same handler (calls reaches 2) and returns an identical response, body included.
  const Response get = router.handle(make_request("GET", "/thing?a=1"));
  const Response head = router.handle(make_request("HEAD", "/thing?a=1"));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, R"({"ok":true,"message":"thing a=1"})");
  EXPECT_EQ(head.status, get.status);
  EXPECT_EQ(head.headers, get.headers);
  EXPECT_EQ(head.body, get.body);
}

TEST_F(RouterTest, QueryRejection) {
  const Response response = router.handle(make_request("GET", "/thing?bad"));
  EXPECT_EQ(response.status, 400);
  // Query failures are wrapped as "Failed to deserialize query string: " plus the reader's
  // message, as plain text.
  EXPECT_EQ(response.body, "Failed to deserialize query string: duplicate field `device_id`");
  EXPECT_EQ(header_of(response, "content-type"), "text/plain; charset=utf-8");
}

TEST_F(RouterTest, JsonBodyRejectionsInOrder) {
  constexpr std::string_view media_error = "Expected request with `Content-Type: application/json`";
  // One byte past `request_body_limit`, while `AcceptedJsonBodies` shows that a body of exactly
  // the limit passes.
  const std::string big(request_body_limit + 1, ' ');
  struct Case {
    const char* name;
    Headers headers;
    std::string body;
    std::uint16_t status;
    std::string body_prefix;
  };
  // Each case fails at the first check in the order content type, size, parse, shape: a text/html
  // body that is also too big gets 415, not 413. The 129 nested arrays fail at parse time (400)
  // rather than as a shape error.
  const std::vector<Case> cases = {
      {"no content type", {}, R"({"n":1})", 415, std::string(media_error)},
      {"text/plain", {{"content-type", "text/plain"}}, R"({"n":1})", 415, std::string(media_error)},
      {"json as a parameter only", {{"content-type", "text/plain; x=json"}}, R"({"n":1})", 415, std::string(media_error)},
      {"application/jsonx", {{"content-type", "application/jsonx"}}, R"({"n":1})", 415, std::string(media_error)},
      {"not text", {{"content-type", "application/json\xc3\xa9"}}, R"({"n":1})", 415, std::string(media_error)},
      {"malformed media type", {{"content-type", "application/json garbage"}}, R"({"n":1})", 415,
       std::string(media_error)},
      {"content type checked before size", {{"content-type", "text/html"}}, big, 415, std::string(media_error)},
      {"too long", {{"content-type", "application/json"}}, big, 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"empty body", {{"content-type", "application/json"}}, "", 400, "Failed to parse the request body as JSON: "},
      {"cut off", {{"content-type", "application/json"}}, R"({"n":1)", 400,
       "Failed to parse the request body as JSON: "},
      {"too deep", {{"content-type", "application/json"}}, std::string(129, '[') + std::string(129, ']'), 400,
       "Failed to parse the request body as JSON: "},
      {"wrong shape", {{"content-type", "application/json"}}, R"({"n":1.5})", 422,
       "Failed to deserialize the JSON body into the target type: n: invalid type: floating point `1.5`, expected i32"},
      {"missing field", {{"content-type", "application/json"}}, "{}", 422,
       "Failed to deserialize the JSON body into the target type: missing field `n`"},
      {"not an object", {{"content-type", "application/json"}}, "5", 422,
       "Failed to deserialize the JSON body into the target type: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Response response = router.handle(make_request("POST", "/number", c.headers, c.body));
    EXPECT_EQ(response.status, c.status);
    // Only the prefix is compared, because the parser's detail after it is not fixed, except where
    // a case spells out the whole message.
    EXPECT_EQ(response.body.substr(0, c.body_prefix.size()), c.body_prefix) << response.body;
    // Every rejection is plain text, even on a route whose successes are JSON.
    EXPECT_EQ(header_of(response, "content-type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(handled, 0);
}

TEST_F(RouterTest, AcceptedJsonBodies) {
  struct Case {
    const char* content_type;
    std::string body;
  };
  // The media type is matched case-insensitively, parameters are allowed, and a +json suffix type
  // counts as JSON. The last body is 7 bytes of JSON plus `request_body_limit - 7` spaces, landing
  // exactly on the limit.
  const std::vector<Case> cases = {
      {"application/json", R"({"n":7})"},
      {"application/json; charset=utf-8", R"({"n":7})"},
      {"Application/JSON;charset=\"utf-8\"", R"({"n":7})"},
      {"application/vnd.nudgelet+json", R"({"n":7})"},
      {"application/json", R"({"n":7} {"n":8} trailing garbage)"},  // what follows the first value is ignored
      {"application/json", std::string(R"({"n":7})") + std::string(request_body_limit - 7, ' ')},  // exactly 8192
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    const Response response = router.handle(make_request("POST", "/number", {{"content-type", c.content_type}}, c.body));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, R"({"ok":true,"message":"n=7"})");
    EXPECT_EQ(header_of(response, "content-type"), "application/json");
  }
}

TEST_F(RouterTest, TransportReportsOfTheBody) {
  Request over = make_request("POST", "/number", {{"content-type", "application/json"}}, R"({"n":1})");
  // `body_over_limit` set by the transport forces 413 even though the buffered body is tiny.
  over.body_over_limit = true;
  EXPECT_EQ(router.handle(over).status, 413);

  Request broken = make_request("POST", "/number", {{"content-type", "application/json"}}, R"({"n":1})");
  // A transport read error becomes 400 with its text after "Failed to buffer the request body: ",
  // and the handler never sees the body.
  broken.body_error = "connection reset";
  const Response response = router.handle(broken);
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(response.body, "Failed to buffer the request body: connection reset");
  EXPECT_EQ(handled, 0);
}

TEST_F(RouterTest, WhatTheHeadAloneDecides) {
  // `RouteBody::Json` marks the route as needing a JSON body, so its head can be refused for
  // content type. /number was added without it, so its head alone is never refused for that.
  router.add(RouteMethod::Post, "/number-json", [](const Request&) { return Response{204, {}, {}}; }, RouteBody::Json);
  const Headers json_type{{"content-type", "application/json"}};
  struct Case {
    const char* name;
    Request request;
    std::optional<std::uint16_t> status;  // nothing: the body is needed
  };
  Request declared_too_long = make_request("POST", "/number-json", json_type);
  declared_too_long.body_over_limit = true;
  Request too_long_and_wrong_type = make_request("POST", "/number-json", {{"content-type", "text/plain"}});
  too_long_and_wrong_type.body_over_limit = true;
  const std::vector<Case> cases = {
      {"unknown path", make_request("POST", "/nothing", json_type), 404},
      {"wrong method", make_request("POST", "/thing", json_type), 405},
      {"wrong content type", make_request("POST", "/number-json", {{"content-type", "text/plain"}}), 415},
      {"no content type", make_request("POST", "/number-json", {}), 415},
      {"declared length over the limit", declared_too_long, 413},
      {"content type before size", too_long_and_wrong_type, 415},
      {"acceptable head", make_request("POST", "/number-json", json_type), std::nullopt},
      {"a route that reads no JSON body", make_request("POST", "/number", {}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Returns a response when the head alone settles the outcome, or nothing when the body must be
    // read. The checks run path, method, content type, then declared size.
    const auto answer = router.answer_before_body(c.request);
    ASSERT_EQ(answer.has_value(), c.status.has_value());
    if (answer) {
      EXPECT_EQ(answer->status, *c.status);
    }
  }
  // `answer_before_body` invokes no handler, not even for the two acceptable heads.
  EXPECT_EQ(calls, 0);  // no endpoint ran
}

TEST(JsonMediaType, FirstContentTypeHeaderDecides) {
  Router router;
  router.add(RouteMethod::Post, "/x", [](const Request& request) {
    // `json_body_precheck` called inside a handler applies the same content-type rule. Only the
    // first content-type header counts, and header names match case-insensitively.
    if (auto rejected = json_body_precheck(request)) return std::move(*rejected);
    return Response{204, {}, {}};
  });
  EXPECT_EQ(router.handle(make_request("POST", "/x", {{"content-type", "text/plain"}, {"content-type", "application/json"}}))
                .status,
            415);
  EXPECT_EQ(router.handle(make_request("POST", "/x", {{"Content-Type", "application/json"}})).status, 204);
}

}  // namespace
}  // namespace nudgelet::api
