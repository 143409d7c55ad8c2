/*
 * Checks the bare default configuration, the helpers that derive the API port and the listening
 * addresses from bind_address and the remote flag, and the order in which environment variables
 * supply the default device name. Each block sets its variables through ScopedEnv objects that
 * live only to the end of that block, so one case's environment does not reach the next.
 */
#include "state/app_config.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace nudgelet::state {
namespace {

using testing::ScopedEnv;

// With COMPUTERNAME set to desk, that value becomes the device name. The bare defaults keep an
// empty token stored as file and every permission flag off except the auth requirement for info.
TEST(AppConfig, Defaults) {
  ScopedEnv computer("COMPUTERNAME", "desk");
  AppConfig c = default_config();
  EXPECT_EQ(c.bind_address, "0.0.0.0:7777");
  EXPECT_EQ(c.tls_port, 7778);
  EXPECT_TRUE(c.allow_insecure_http);
  EXPECT_EQ(c.discovery_port, 41234);
  EXPECT_EQ(c.discovery_message, "nudgelet:discover");
  EXPECT_EQ(c.api_token, "");
  EXPECT_EQ(c.token_storage, TokenStorage::file);
  EXPECT_EQ(c.device_name, "desk");
  EXPECT_TRUE(c.launch_on_startup);
  EXPECT_FALSE(c.allow_input_commands || c.allow_power_commands || c.allow_remote_connections || c.allow_discovery);
  EXPECT_TRUE(c.require_auth_for_info);
}

TEST(AppConfig, AddressHelpers) {
  struct Case {
    std::string bind;
    bool remote;
    std::uint16_t port;
    std::string effective;
    std::string tls;
  };
  const Case cases[] = {
      {"0.0.0.0:7777", false, 7777, "127.0.0.1:7777", "127.0.0.1:7778"},
      {"0.0.0.0:7777", true, 7777, "0.0.0.0:7777", "0.0.0.0:7778"},
      {"[::]:9000", true, 9000, "[::]:9000", "[::]:7778"},
      {"0.0.0.0", true, 7777, "0.0.0.0", "0.0.0.0:7778"},
      {"0.0.0.0", false, 7777, "127.0.0.1:7777", "127.0.0.1:7778"},
      {"host:+80", false, 80, "127.0.0.1:80", "127.0.0.1:7778"},
      {"host:0080", false, 80, "127.0.0.1:80", "127.0.0.1:7778"},
      {"host:-1", false, 7777, "127.0.0.1:7777", "127.0.0.1:7778"},
      {"host:65536", false, 7777, "127.0.0.1:7777", "127.0.0.1:7778"},
      {"host:", false, 7777, "127.0.0.1:7777", "127.0.0.1:7778"},
      {"host:+", false, 7777, "127.0.0.1:7777", "127.0.0.1:7778"},
      {"host:80 ", false, 7777, "127.0.0.1:7777", "127.0.0.1:7778"},
      {"host:0", false, 0, "127.0.0.1:0", "127.0.0.1:7778"},
      {"a:b:8080", true, 8080, "a:b:8080", "a:b:7778"},
      {"", false, 7777, "127.0.0.1:7777", "127.0.0.1:7778"},
  };
  for (const Case& c : cases) {
    AppConfig config = default_config();
    config.bind_address = c.bind;
    config.allow_remote_connections = c.remote;
    EXPECT_EQ(parse_api_port(config), c.port) << c.bind;
    EXPECT_EQ(effective_bind_address(config), c.effective) << c.bind;
    EXPECT_EQ(tls_listen_address(config), c.tls) << c.bind;
  }
}

// COMPUTERNAME is tried first, then HOSTNAME, then a fixed fallback. A COMPUTERNAME that is set
// but empty is used as is and gives an empty name instead of falling through.
TEST(AppConfig, DeviceNameFromEnvironment) {
  {
    ScopedEnv computer("COMPUTERNAME", std::nullopt);
    ScopedEnv host("HOSTNAME", "box");
    EXPECT_EQ(default_device_name(), "box");
  }
  {
    ScopedEnv computer("COMPUTERNAME", std::nullopt);
    ScopedEnv host("HOSTNAME", std::nullopt);
    EXPECT_EQ(default_device_name(), "Nudgelet Companion");
  }
  {
    ScopedEnv computer("COMPUTERNAME", "");
    ScopedEnv host("HOSTNAME", "box");
    EXPECT_EQ(default_device_name(), "");
  }
  {
    ScopedEnv computer("COMPUTERNAME", "\xFF");  // not valid text: counts as absent
    ScopedEnv host("HOSTNAME", "box");
    EXPECT_EQ(default_device_name(), "box");
  }
}

}  // namespace
}  // namespace nudgelet::state
