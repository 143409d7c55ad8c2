/*
 * Tests the router that build_api_router makes over the fixture's API state. It covers the route
 * table, the replies the request layer gives before any handler runs, the content-type check made
 * before the body is read, and how accepted bodies, HEAD and a poisoned configuration are
 * answered. Most tests also read the shared failure table to see whether authentication counted a
 * failure, which shows whether a request got as far as token checking.
 */
#include "api/app.hpp"

#include <gtest/gtest.h>

#include "api_fixture.hpp"

namespace nudgelet::api {
namespace {

using testing::header_of;
using testing::make_request;
using testing::test_api_token;

const Headers json_type{{"content-type", "application/json"}};

// Appends the token header after the headers already present, so json_type keeps its content type.
Headers with_token(Headers headers, std::string_view value) {
  headers.emplace_back("x-nudgelet-token", std::string(value));
  return headers;
}

// ApiFixture is a base class, so its state is built before the router member that is made from it.
struct ApiRouterTest : ::testing::Test, testing::ApiFixture {
  Response send(std::string method, std::string target, Headers headers = {}, std::string body = {}) {
    return router.handle(make_request(std::move(method), std::move(target), std::move(headers), std::move(body)));
  }
  // True once any address has a record in the shared failure table, that is, once authentication
  // counted a failure.
  bool failures_counted() { return !state.auth_failures.lock()->empty(); }

  Router router = build_api_router(state);
};

TEST_F(ApiRouterTest, RouteTableInRegistrationOrder) {
  using M = RouteMethod;
  const std::vector<std::pair<RouteMethod, std::string>> expected = {
      {M::Get, "/"},
      {M::Get, "/v1/health"},
      {M::Get, "/v1/info"},
      {M::Get, "/v1/pairing/check"},
      {M::Get, "/v1/pairing/status"},
      {M::Post, "/v1/pairing/enroll"},
      {M::Post, "/v1/pairing/activate"},
      {M::Post, "/v1/wake"},
      {M::Post, "/v1/command"},
  };
  // Routes must come out in the order they were registered, with GET and POST told apart.
  EXPECT_EQ(router.routes(), expected);
}

TEST_F(ApiRouterTest, ServerRepliesBeforeAnyHandler) {
  const std::string mouse_move = R"({"type":"mouse_move","delta_x":5,"delta_y":-3})";
  const Headers good = with_token(json_type, test_api_token);
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    Headers headers;
    std::string body;
    std::uint16_t status;
    std::string reply;  // the body, or its start when `prefix`
    bool prefix = false;
  };
  // None of these cases reaches a handler. The 413 body is the mouse_move command padded with
  // spaces to exactly 8193 bytes. The 422 and 400 cases carry no token, so the body is decoded
  // before any token check. A trailing slash is not stripped, so that path is unknown.
  const std::vector<Case> cases = {
      {"POST on a GET route", "POST", "/v1/health", {}, "", 405, ""},
      {"GET on a POST route", "GET", "/v1/command", {}, "", 405, ""},
      {"HEAD on a POST route", "HEAD", "/v1/pairing/enroll", {}, "", 405, ""},
      {"trailing slash", "GET", "/v1/health/", {}, "", 404, ""},
      {"unknown path", "POST", "/v1/commands", good, mouse_move, 404, ""},
      {"body of 8193 bytes", "POST", "/v1/command", good, mouse_move + std::string(8193 - mouse_move.size(), ' '), 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"text/plain", "POST", "/v1/command", with_token({{"content-type", "text/plain"}}, test_api_token), mouse_move,
       415, "Expected request with `Content-Type: application/json`"},
      {"no content type", "POST", "/v1/wake", with_token({}, test_api_token), R"({"mac":"x"})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"unknown command kind without a token", "POST", "/v1/command", json_type, R"({"type":"reboot"})", 422,
       "Failed to deserialize the JSON body into the target type: ", true},
      {"malformed command", "POST", "/v1/command", json_type, R"({"type":"wake")", 400,
       "Failed to parse the request body as JSON: ", true},
      {"malformed enrolment", "POST", "/v1/pairing/enroll", json_type, "", 400,
       "Failed to parse the request body as JSON: ", true},
      {"wake of the wrong shape", "POST", "/v1/wake", json_type, R"(["x"])", 422,
       "Failed to deserialize the JSON body into the target type: ", true},
      {"status query with device_id twice", "GET", "/v1/pairing/status?device_id=a&device_id=b", {}, "", 400,
       "Failed to deserialize query string: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Response response = send(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(response.status, c.status);
    // For decoder errors only the fixed start of the message is compared, since the rest describes
    // the particular parse problem.
    if (c.prefix)
      EXPECT_EQ(response.body.substr(0, c.reply.size()), c.reply) << response.body;
    else
      EXPECT_EQ(response.body, c.reply);
  }
  // A 405 lists the allowed methods, and a GET route also allows HEAD.
  EXPECT_EQ(header_of(send("POST", "/v1/health"), "allow"), "GET,HEAD");
  EXPECT_EQ(header_of(send("GET", "/v1/command"), "allow"), "POST");
  // No case counted an auth failure, although most carried no token.
  EXPECT_FALSE(failures_counted());
}

TEST_F(ApiRouterTest, TheJsonBodyRoutesRefuseAWrongContentTypeBeforeTheBody) {
  const Headers text_type{{"content-type", "text/plain"}};
  // For each JSON-body route, answer_before_body refuses text/plain with 415 from the headers
  // alone and lets application/json through.
  for (const char* path : {"/v1/pairing/enroll", "/v1/wake", "/v1/command"}) {
    const auto answer = router.answer_before_body(make_request("POST", path, text_type));
    ASSERT_TRUE(answer) << path;
    EXPECT_EQ(answer->status, 415) << path;
    EXPECT_FALSE(router.answer_before_body(make_request("POST", path, json_type))) << path;
  }
  // Activation ignores its body, whatever its type.
  EXPECT_FALSE(router.answer_before_body(make_request("POST", "/v1/pairing/activate", text_type)));
  EXPECT_FALSE(failures_counted());
}

TEST_F(ApiRouterTest, AcceptedBodiesReachTheHandler) {
  // Input commands are off, so a body that was read is answered by the permission gate.
  const std::string disabled = R"({"ok":false,"message":"input commands are disabled in the config"})";
  // Both the bare media type and one with a charset parameter are accepted. The body holds a
  // complete command followed by a second object and some text, yet it still gets past the body
  // decoder to the permission gate rather than drawing a 400.
  for (const Headers& type : {json_type, Headers{{"content-type", "application/json; charset=utf-8"}}}) {
    const Response response = send("POST", "/v1/command", with_token(type, test_api_token),
                                   R"({"type":"mouse_move","delta_x":5,"delta_y":-3}{"type":"system"} tail)");
    EXPECT_EQ(response.status, 403);
    EXPECT_EQ(response.body, disabled);
  }
  // A wrong token on a well-formed body is refused and counted before the gate.
  const Response refused =
      send("POST", "/v1/command", with_token(json_type, "wrong"), R"({"type":"mouse_move","delta_x":5,"delta_y":-3})");
  // The answer is 401 rather than the gate's 403, because the token is checked before the input
  // permission.
  EXPECT_EQ(refused.status, 401);
  EXPECT_TRUE(failures_counted());
}

TEST_F(ApiRouterTest, HeadOnThePairingStatus) {
  // A fresh fixture has no pairing under way and both command classes turned off, as the expected
  // body shows.
  const Response get = send("GET", "/v1/pairing/status", with_token({}, test_api_token));
  const Response head = send("HEAD", "/v1/pairing/status", with_token({}, test_api_token));
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body,
            R"({"ok":true,"message":"pairing status","data":{"approval":"idle","allow_input_commands":false,)"
            R"("allow_power_commands":false}})");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, get.body);  // left out by the transport
}

TEST_F(ApiRouterTest, PoisonedConfigurationIsRefusedBeforeTheToken) {
  testing::poison(config);
  EXPECT_EQ(snapshot_config_for_api(config).error(), (ApiError{"failed to access application config", 500}));
  // Even with a wrong token the answer is 500, not 401, and no failure is counted, so the
  // configuration is read before the token is checked.
  const Response response = send("POST", "/v1/command", with_token(json_type, "wrong"), R"({"type":"security_screen"})");
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, R"({"ok":false,"message":"failed to access application config"})");
  EXPECT_FALSE(failures_counted());
}

TEST(SnapshotConfigForApi, CopiesTheWholeRecord) {
  const state::SharedConfig config{testing::test_config()};
  // The snapshot compares equal to the full test configuration, not just the fields the API reads.
  EXPECT_EQ(snapshot_config_for_api(config).value(), testing::test_config());
}

}  // namespace
}  // namespace nudgelet::api
