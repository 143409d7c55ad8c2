// The process entry on Windows: wmain receives the command line as UTF-16 (the executable is
// linked with -municode); an unpaired surrogate becomes U+FFFD.
#include <string>
#include <vector>

#include "platform/program_entry.hpp"
#include "support/text.hpp"

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) {
    const std::wstring arg(argv[i]);
    args.push_back(nudgelet::support::utf16_to_utf8_lossy(std::u16string(arg.begin(), arg.end())));
  }
  nudgelet::platform::program_entry(args);
}
