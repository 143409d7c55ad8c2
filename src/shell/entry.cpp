// The program's entry and its one composition root: makes this platform's backends and runs the
// program on them. The OS's entry point (platform/<os>/entry.cpp) calls it with the arguments.

#include <string>
#include <vector>

#include "platform/native_platform.hpp"
#include "platform/program_entry.hpp"
#include "shell/main.hpp"
#include "support/process_exit.hpp"

namespace nudgelet::platform {

void program_entry(const std::vector<std::string>& args) {
  const NativePlatform native = native_platform();
  // A server thread that was told to stop but not waited for (the shell ended with an error) may
  // still be running: end the process here, the backends it still uses left in place.
  support::exit_process(shell::run_main(native.platform(), args));
}

}  // namespace nudgelet::platform
