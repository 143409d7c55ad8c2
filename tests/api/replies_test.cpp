/*
 * Checks the JSON envelope that handler replies are turned into: an object with `ok` and
 * `message`, plus `data` only when a body is present. A `success`, an `ApiError` or an
 * `ApiResponse` converts into a `HandlerReply` holding a status and a JSON string. The tests
 * compare those strings byte for byte, so key order, spacing and escaping are all fixed here.
 * Refusals carry their own status and never a `data` key. An `ApiResponse` with `ok` false still
 * answers 200.
 */
#include "api/replies.hpp"

#include <gtest/gtest.h>

namespace nudgelet::api {
namespace {

TEST(ReplyEnvelope, SuccessWithoutBodyHasExactlyOkAndMessage) {
  const HandlerReply reply = success("Nudgelet companion is running");
  EXPECT_EQ(reply.status, 200);
  // Whole-string comparison, so any change to key order or whitespace in the serializer fails this
  // test.
  EXPECT_EQ(reply.json, R"({"ok":true,"message":"Nudgelet companion is running"})");
}

TEST(ReplyEnvelope, AbsentDataIsLeftOutNotNull) {
  // An `ApiResponse` with `std::nullopt` data converts implicitly to a `HandlerReply`, and the
  // `data` key is dropped entirely rather than written as null.
  const HandlerReply reply = ApiResponse<HealthBody>{true, "x", std::nullopt};
  EXPECT_EQ(reply.json, R"({"ok":true,"message":"x"})");
}

TEST(ReplyEnvelope, RefusalCarriesItsStatusAndNeverData) {
  const HandlerReply reply = unauthorized_error("unauthorized");
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(reply.json, R"({"ok":false,"message":"unauthorized"})");
  EXPECT_EQ(too_many_requests_error("m").status, 429);
  EXPECT_EQ(forbidden_error("m").status, 403);
  // A bare `ApiError` keeps whatever status it was built with, here 501, so refusals are not
  // limited to the named helpers.
  EXPECT_EQ(HandlerReply(ApiError{"not implemented", 501}).status, 501);
}

TEST(ReplyEnvelope, TextIsEscapedOnlyAsJsonRequires) {
  const HandlerReply reply = ApiError{"a\"b\\c/d\te\x01 \x7f é", 400};
  EXPECT_EQ(reply.json, "{\"ok\":false,\"message\":\"a\\\"b\\\\c/d\\te\\u0001 \x7f é\"}");
}

TEST(ReplyBodies, HealthBody) {
  EXPECT_EQ(success("companion online", HealthBody{"online", "Study PC", "0.2.4", 4}).json,
            R"({"ok":true,"message":"companion online","data":{"status":"online","device_name":"Study PC",)"
            R"("version":"0.2.4","protocol_version":4}})");
}

TEST(ReplyBodies, InfoBodyWithAndWithoutInterface) {
  // The serialized key order in the expectation below is the field order of `InfoBody`, which the
  // designated initializers must also follow.
  InfoBody body{.device_name = "PC",
                .local_ip = "192.168.1.20",
                .interface_name = "Ethernet",
                .mac_address = "AA:BB:CC:DD:EE:FF",
                .subnet_mask = "255.255.255.0",
                .broadcast_address = "192.168.1.255",
                .ping_address = "192.168.1.20",
                .wol_port = 9,
                .bind_address = "0.0.0.0:7777",
                .discovery_port = 41234,
                .allow_remote_connections = true,
                .allow_discovery = true,
                .allow_input_commands = false,
                .allow_power_commands = true};
  EXPECT_EQ(success("d", body).json,
            R"({"ok":true,"message":"d","data":{"device_name":"PC","local_ip":"192.168.1.20",)"
            R"("interface_name":"Ethernet","mac_address":"AA:BB:CC:DD:EE:FF","subnet_mask":"255.255.255.0",)"
            R"("broadcast_address":"192.168.1.255","ping_address":"192.168.1.20","wol_port":9,)"
            R"("bind_address":"0.0.0.0:7777","discovery_port":41234,"allow_remote_connections":true,)"
            R"("allow_discovery":true,"allow_input_commands":false,"allow_power_commands":true}})");

  // Resetting these five optional fields removes their keys from `data`, while the remaining keys
  // keep their relative order.
  body.interface_name.reset();
  body.mac_address.reset();
  body.subnet_mask.reset();
  body.broadcast_address.reset();
  body.ping_address.reset();
  EXPECT_EQ(success("d", body).json,
            R"({"ok":true,"message":"d","data":{"device_name":"PC","local_ip":"192.168.1.20","wol_port":9,)"
            R"("bind_address":"0.0.0.0:7777","discovery_port":41234,"allow_remote_connections":true,)"
            R"("allow_discovery":true,"allow_input_commands":false,"allow_power_commands":true}})");
}

TEST(ReplyBodies, PairingBodies) {
  EXPECT_EQ(success("pairing status", PairingStatusBody{"pending", true, false}).json,
            R"({"ok":true,"message":"pairing status","data":{"approval":"pending","allow_input_commands":true,)"
            R"("allow_power_commands":false}})");
  EXPECT_EQ(success("w", EnrollResult{"id-1", "tok-1", "pending_approval"}).json,
            R"({"ok":true,"message":"w","data":{"device_id":"id-1","device_token":"tok-1","status":"pending_approval"}})");
  EXPECT_EQ(success("w", ActivationBody{false, true, "pending_approval"}).json,
            R"({"ok":true,"message":"w","data":{"allow_input_commands":false,"allow_power_commands":true,)"
            R"("status":"pending_approval"}})");
}

TEST(ReplyBodies, SecurityScreenFailureIsStatus200WithOkFalseAndData) {
  // This is a failure the endpoint reports as data: `ok` is false, yet the status stays 200
  // because it comes from `ApiResponse`, not `ApiError`. The enums serialize as snake_case
  // strings.
  const HandlerReply reply = ApiResponse<control::CommandResult>{
      false, "security screen unavailable",
      control::CommandResult{control::CommandStatus::PermissionRequired, control::SecurityScreenAction::None, false, "needs UI access"}};
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json,
            R"({"ok":false,"message":"security screen unavailable","data":{"status":"permission_required",)"
            R"("action":"none","fallback_used":false,"detail":"needs UI access"}})");
}

}  // namespace
}  // namespace nudgelet::api
