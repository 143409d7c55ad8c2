/*
 * Checks that build_pairing_payload writes compact JSON with its keys in sorted order and fixed
 * protocol_version 4 and v 3. It also checks that the optional ip and mac members are each added
 * or left out on their own, and that the device name is escaped only where JSON needs it.
 */
#include "shell/popup/payload.hpp"

#include <gtest/gtest.h>

namespace nudgelet::shell {
namespace {

const std::string token = "3f2c6a1e-8d4b-4c7a-9e21-5b0d7f6a9c13";
// 64 characters; the payload copies it unchanged as the fp value.
const std::string fp = std::string(32, 'a') + std::string(32, '0');

TEST(PairingPayloadTest, WithoutAddressHasEightSortedKeys) {
  // With no address and no MAC, exactly eight keys remain, and the two ports are written as JSON
  // numbers.
  EXPECT_EQ(build_pairing_payload(token, "Office PC", 7777, 7778, fp, std::nullopt, std::nullopt),
            R"({"api_port":7777,"fp":")" + fp +
                R"(","kind":"nudgelet-pairing","name":"Office PC","protocol_version":4,"tls_port":7778,"token":")" +
                token + R"(","v":3})");
}

TEST(PairingPayloadTest, AddressAndMacTakeTheirSortedPlaces) {
  EXPECT_EQ(build_pairing_payload(token, "PC", 8080, 0, fp, "192.168.1.20", "AA:BB:CC:DD:EE:FF"),
            R"({"api_port":8080,"fp":")" + fp +
                R"(","ip":"192.168.1.20","kind":"nudgelet-pairing","mac":"AA:BB:CC:DD:EE:FF","name":"PC",)"
                R"("protocol_version":4,"tls_port":0,"token":")" +
                token + R"(","v":3})");
  // A MAC without an address is written too (the caller decides what is known).
  const std::string only_mac = build_pairing_payload(token, "PC", 1, 2, fp, std::nullopt, "AA:BB:CC:DD:EE:FF");
  // A missing address leaves out the "ip" key entirely rather than writing an empty value.
  EXPECT_EQ(only_mac.find("\"ip\""), std::string::npos);
  EXPECT_NE(only_mac.find(R"("kind":"nudgelet-pairing","mac":"AA:BB:CC:DD:EE:FF","name")"), std::string::npos);
}

TEST(PairingPayloadTest, NameIsWrittenAsStoredWithMinimalEscaping) {
  const std::string payload =
      build_pairing_payload(token, "Jos\xC3\xA9's \"PC\" \\ a/b\n\t\x01", 7777, 7778, fp, std::nullopt, std::nullopt);
  EXPECT_NE(payload.find(R"("name":"José's \"PC\" \\ a/b\n\t\u0001")"), std::string::npos) << payload;
}

}  // namespace
}  // namespace nudgelet::shell
