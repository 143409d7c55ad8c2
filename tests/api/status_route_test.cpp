/*
 * Exercises the status routes of the full API router that `build_api_router` builds over the
 * fixture's shared state. A fake network adapter list supplies the interface data that /v1/info
 * reports. The tests cover the open root and /v1/health, the token-protected /v1/pairing/check and
 * /v1/info, replies when the configuration cannot be read, and the `require_auth_for_info` switch.
 * They also cover counting failed token checks per client address and the lockout that follows,
 * which is shared by every router built over the same state.
 */
#include "api/routes/status.hpp"

#include <gtest/gtest.h>

#include "api/app.hpp"
#include "api_fixture.hpp"
#include "fakes/fake_network.hpp"

namespace nudgelet::api {
namespace {

using testing::make_request;
using testing::test_api_token;
using testing::token;

struct StatusRoutesTest : ::testing::Test, testing::ApiFixture {
  StatusRoutesTest() {
    // The route address matches the single fake Ethernet adapter, which is how /v1/info finds its
    // mask, broadcast address and MAC.
    network.set_route("192.168.1.20");
    network.set_adapters({fakes::fake_adapter("Ethernet", {{"192.168.1.20", "255.255.255.0", "192.168.1.255"}},
                                              "AA:BB:CC:DD:EE:FF")});
  }
  Response get(std::string target, Headers headers = {}, std::string method = "GET") {
    return router.handle(make_request(std::move(method), std::move(target), std::move(headers)));
  }
  std::uint32_t failures() {
    auto table = state.auth_failures.lock();
    const AuthFailureRecord* found = table->find("192.168.1.50");
    return found == nullptr ? 0 : found->failures;
  }

  fakes::FakeNetworkAdapters& network = fake.network;
  // Declared last, so it is built after the fixture's state and fake network are ready.
  Router router = build_api_router(state);
};

constexpr std::string_view full_info =
    R"({"ok":true,"message":"companion details","data":{"device_name":"Study PC","local_ip":"192.168.1.20",)"
    R"("interface_name":"Ethernet","mac_address":"AA:BB:CC:DD:EE:FF","subnet_mask":"255.255.255.0",)"
    R"("broadcast_address":"192.168.1.255","ping_address":"192.168.1.20","wol_port":9,)"
    R"("bind_address":"127.0.0.1:7777","discovery_port":41234,"allow_remote_connections":false,)"
    R"("allow_discovery":false,"allow_input_commands":false,"allow_power_commands":false}})";

TEST_F(StatusRoutesTest, Replies) {
  struct Case {
    const char* target;
    Headers headers;
    std::uint16_t status;
    std::string body;
  };
  // The root ignores both query and token; a wrong token on "/" does not fail.
  const std::vector<Case> cases = {
      {"/", {}, 200, R"({"ok":true,"message":"Nudgelet companion is running"})"},
      {"/?x=1", token("anything"), 200, R"({"ok":true,"message":"Nudgelet companion is running"})"},
      {"/v1/health", {}, 200,
       R"({"ok":true,"message":"companion online","data":{"status":"online","device_name":"Study PC",)"
       R"("version":"0.2.4","protocol_version":4}})"},
      {"/v1/pairing/check", token(test_api_token), 200, R"({"ok":true,"message":"pairing token accepted"})"},
      {"/v1/pairing/check", {}, 401, R"({"ok":false,"message":"unauthorized"})"},
      {"/v1/info", token(test_api_token), 200, std::string(full_info)},
      {"/v1/info", token("wrong"), 401, R"({"ok":false,"message":"unauthorized"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Response response = get(c.target, c.headers);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(testing::header_of(response, "content-type"), "application/json");
  }
}

TEST_F(StatusRoutesTest, RootAndHealthWithAPoisonedConfiguration) {
  // With the configuration unreadable, the root and health still answer 200, and health falls back
  // to `default_device_name` instead of the configured name.
  testing::poison(config);
  EXPECT_EQ(get("/").status, 200);
  const Response health = get("/v1/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_NE(health.body.find(R"("device_name":")" + state::default_device_name() + "\""), std::string::npos)
      << health.body;
  EXPECT_EQ(health.body.find("Study PC"), std::string::npos);

  for (const char* target : {"/v1/info", "/v1/pairing/check"}) {
    const Response refused = get(target, token(test_api_token));
    // Protected routes answer 500 before any token is looked at, which is why the failure count
    // below stays 0.
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.body, R"({"ok":false,"message":"failed to access application config"})");
  }
  EXPECT_EQ(failures(), 0u);  // no token was examined
}

TEST_F(StatusRoutesTest, InfoAuthenticatesOnlyWhenConfiguredTo) {
  // No token gives 401 and counts one failure against the address.
  EXPECT_EQ(get("/v1/info").status, 401);
  EXPECT_EQ(failures(), 1u);

  // With `require_auth_for_info` off, info answers with no token and even with a wrong one, and
  // the count stays at 1 because no token is examined.
  set_config([](state::AppConfig& c) { c.require_auth_for_info = false; });
  EXPECT_EQ(get("/v1/info").body, full_info);
  EXPECT_EQ(get("/v1/info", token("wrong")).status, 200);
  EXPECT_EQ(failures(), 1u);
}

TEST_F(StatusRoutesTest, InfoFollowsTheConfiguration) {
  set_config([](state::AppConfig& c) {
    c.bind_address = "0.0.0.0:8080";
    c.allow_discovery = true;
    c.allow_input_commands = true;
    c.discovery_port = 5000;
  });
  std::string body = get("/v1/info", token(test_api_token)).body;
  EXPECT_NE(body.find(R"("bind_address":"127.0.0.1:8080","discovery_port":5000,"allow_remote_connections":false,)"
                      R"("allow_discovery":false,"allow_input_commands":true,)"),
            std::string::npos)
      << body;

  set_config([](state::AppConfig& c) { c.allow_remote_connections = true; });
  body = get("/v1/info", token(test_api_token)).body;
  EXPECT_NE(body.find(R"("bind_address":"0.0.0.0:8080","discovery_port":5000,"allow_remote_connections":true,)"
                      R"("allow_discovery":true,)"),
            std::string::npos)
      << body;
}

TEST_F(StatusRoutesTest, InfoWithoutANetworkInterface) {
  network.set_route(std::nullopt);
  network.set_adapters({});
  EXPECT_EQ(get("/v1/info", token(test_api_token)).body,
            R"({"ok":true,"message":"companion details","data":{"device_name":"Study PC","local_ip":"127.0.0.1",)"
            R"("wol_port":9,"bind_address":"127.0.0.1:7777","discovery_port":41234,)"
            R"("allow_remote_connections":false,"allow_discovery":false,"allow_input_commands":false,)"
            R"("allow_power_commands":false}})");
}

TEST_F(StatusRoutesTest, PairingCheckAcceptsDeviceTokensButNotPairingCodes) {
  pair_device("d-1", "phone-secret");
  // A paired device's token is accepted, but a pairing code from `issue_code` is refused and
  // counted as one failure.
  EXPECT_EQ(get("/v1/pairing/check", token("phone-secret")).status, 200);
  const std::string code = issue_code();
  EXPECT_EQ(get("/v1/pairing/check", token(code)).status, 401);
  EXPECT_EQ(failures(), 1u);
}

TEST_F(StatusRoutesTest, HeadAuthenticatesAndCountsLikeGet) {
  // HEAD takes the same authentication path as GET: a wrong token gives 401 with a JSON content
  // type and is counted.
  const Response refused = get("/v1/pairing/check", token("wrong"), "HEAD");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(testing::header_of(refused, "content-type"), "application/json");
  EXPECT_EQ(failures(), 1u);

  const Response health = get("/v1/health", {}, "HEAD");
  EXPECT_EQ(health.status, 200);
}

TEST_F(StatusRoutesTest, LockOutThroughTheRoutes) {
  // Eight failures lock the address. After one second on the fake clock the reply reports 59
  // seconds left, so the lock ran 60 seconds from those failures. The correct token is refused
  // with 429 during the lock.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(get("/v1/pairing/check", token("wrong")).status, 401);
  clock->advance(std::chrono::seconds(1));
  const Response locked = get("/v1/info", token(test_api_token));
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.body, R"({"ok":false,"message":"too many failed attempts; try again in 59 seconds"})");
  // A second listener's router over the same state refuses the address too.
  const Router plain_http = build_api_router(state);
  // The lock lives in the shared state, not in the router, so a newly built router refuses the
  // same address.
  EXPECT_EQ(plain_http.handle(make_request("GET", "/v1/pairing/check", token(test_api_token))).status, 429);
  EXPECT_EQ(get("/").status, 200);  // unprotected routes are not affected
}

}  // namespace
}  // namespace nudgelet::api
