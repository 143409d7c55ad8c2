#include "api/routes/wake.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "api_fixture.hpp"
#include "support/loopback_udp.hpp"

namespace nudgelet::api {
namespace {

using testing::ApiFixture;
using nudgelet::testing::expected_packet;
using nudgelet::testing::LoopbackReceiver;
using testing::make_request;
using testing::test_api_token;
using testing::token;

class WakeRouteTest : public ::testing::Test {
 protected:
  ApiFixture api;
  Router router = build_api_router(api.state);

  Response post(std::string body, Headers headers) {
    headers.emplace_back("content-type", "application/json");
    return router.handle(make_request("POST", "/v1/wake", std::move(headers), std::move(body)));
  }
};

TEST_F(WakeRouteTest, WakesWithADeviceTokenWhateverThePermissionFlags) {
  api.pair_device("phone-1", "device-secret");
  LoopbackReceiver receiver;
  const std::string body = R"({"mac":"01:23:45:67:89:ab","broadcast":"127.0.0.1","port":)" +
                           std::to_string(receiver.port()) + "}";
  Response reply = post(body, token("device-secret"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"ok":true,"message":"wake packet sent"})");
  EXPECT_EQ(receiver.receive(), expected_packet({0x01, 0x23, 0x45, 0x67, 0x89, 0xAB}));
}

TEST_F(WakeRouteTest, RefusesBadMacsPairingCodesAndBadBodies) {
  Response bad_mac = post(R"({"mac":"01:23"})", token(test_api_token));
  EXPECT_EQ(bad_mac.status, 400);
  EXPECT_EQ(bad_mac.body, R"({"ok":false,"message":"MAC address must contain exactly 12 hex digits"})");

  const std::string code = api.issue_code();
  Response with_code = post(R"({"mac":"AABBCCDDEEFF","broadcast":"127.0.0.1"})", token(code));
  EXPECT_EQ(with_code.status, 401);

  Response shape = post(R"({"broadcast":"127.0.0.1"})", {});
  EXPECT_EQ(shape.status, 422);
  EXPECT_THAT(shape.body, ::testing::HasSubstr("missing field `mac`"));
}

}  // namespace
}  // namespace nudgelet::api
