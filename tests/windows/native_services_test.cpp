// The entry point's one call that wires the Windows backend in.
#include <gtest/gtest.h>

#include "platform/services.hpp"

namespace nudgelet::platform {
namespace {

TEST(WindowsNativeServices, InstallsEveryService) {
  ScopedServices restore(Services{});
  install_native_services();
  const Services& set = services();
  EXPECT_NE(set.credential_store, nullptr);
  EXPECT_NE(set.input, nullptr);
  EXPECT_NE(set.processes, nullptr);
  EXPECT_NE(set.security_screen, nullptr);
  EXPECT_NE(set.network, nullptr);
  EXPECT_NE(set.desktop, nullptr);
  EXPECT_NE(set.images, nullptr);
  EXPECT_NE(set.desktop_shell, nullptr);
}

}  // namespace
}  // namespace nudgelet::platform
