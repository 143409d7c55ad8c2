// The Qt backend when its X server goes away under a running loop: the shell's display-lost
// handler runs, then the process ends as the program ends on an error (exit status 1 and the one
// "Error: " line), not by the toolkit's own exit. Each run has an Xvfb of its own, in a child
// process.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "platform/linux/desktop_backend.hpp"
#include "support/xvfb.hpp"

namespace nudgelet::testing {
namespace {

// Runs a loop on a new Xvfb and stops that server once the loop has started. Returns only when
// the process was not ended within 20 s.
void lose_the_display_while_the_loop_runs() {
  std::optional<XvfbServer> server = XvfbServer::start();
  if (!server) return;
  ::setenv("DISPLAY", server->display().c_str(), 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  auto shell = platform::linux_backend::make_desktop_shell();
  shell->set_display_lost_handler([](const support::Error&) { std::fputs("handler ran\n", stderr); });
  auto loop = shell->create_event_loop();
  if (!loop) return;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  (void)(*loop)->run([&](platform::ActiveLoop& active, const platform::LoopEvent& event) {
    if (std::holds_alternative<platform::LoopStarted>(event)) server.reset();  // the X server ends
    if (std::chrono::steady_clock::now() >= give_up) active.exit();
    active.wait_until(give_up);
  });
}

TEST(QtDisplayLossDeathTest, TheProcessEndsWithTheErrorLineAfterTheHandler) {
  if (!platform::linux_backend::desktop_available()) GTEST_SKIP() << "built without the desktop";
  if (!find_program("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child starts afresh, with no toolkit yet
  EXPECT_EXIT(lose_the_display_while_the_loop_runs(), ::testing::ExitedWithCode(1),
              "^handler ran\nError: Custom \\{ kind: Other, error: \"failed to run the event loop: the connection "
              "to the X server was lost\" \\}\n$");
}

}  // namespace
}  // namespace nudgelet::testing
