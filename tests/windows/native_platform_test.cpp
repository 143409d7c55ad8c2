// The entry point's one call that wires the Windows backend in.
#include <gtest/gtest.h>

#include "platform/native_platform.hpp"

namespace nudgelet::platform {
namespace {

TEST(WindowsNativePlatform, MakesEveryBackend) {
  const NativePlatform native = native_platform();
  EXPECT_NE(native.credential_store, nullptr);
  EXPECT_NE(native.input, nullptr);
  EXPECT_NE(native.processes, nullptr);
  EXPECT_NE(native.security_screen, nullptr);
  EXPECT_NE(native.network, nullptr);
  EXPECT_NE(native.desktop, nullptr);
  EXPECT_NE(native.images, nullptr);
  EXPECT_NE(native.desktop_shell, nullptr);
  EXPECT_NE(native.files, nullptr);
}

}  // namespace
}  // namespace nudgelet::platform
