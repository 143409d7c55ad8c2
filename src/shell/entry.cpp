// The executable's entry point and the program's one composition root: makes this platform's
// backends and runs the program on them.

#include <string>
#include <vector>

#include "platform/native_platform.hpp"
#include "shell/main.hpp"
#include "support/process_exit.hpp"
#include "support/text.hpp"

namespace {

[[noreturn]] void run_and_exit(const std::vector<std::string>& args) {
  const nudgelet::platform::NativePlatform native = nudgelet::platform::native_platform();
  // A server thread that was told to stop but not waited for (the shell ended with an error) may
  // still be running: end the process here, the backends it still uses left in place.
  nudgelet::support::exit_process(nudgelet::shell::run_main(native.platform(), args));
}

}  // namespace

#ifdef _WIN32
// Windows hands over the command line as UTF-16; an unpaired surrogate becomes U+FFFD.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) {
    const std::wstring arg(argv[i]);
    args.push_back(nudgelet::support::utf16_to_utf8_lossy(std::u16string(arg.begin(), arg.end())));
  }
  run_and_exit(args);
}
#else
int main(int argc, char** argv) { run_and_exit(std::vector<std::string>(argv, argv + argc)); }
#endif
