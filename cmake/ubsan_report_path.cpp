// Linked into every executable of a GCC build with -fsanitize=address,undefined (see
// sanitizer_reports.cmake); no part of the program.
//
// GCC links two sanitizer runtimes, libasan and libubsan, each with its own copy of the report
// file. libubsan reads log_path from UBSAN_OPTIONS, but its call that opens the file is bound to
// libasan's exported function of the same name, so its own reports stay on standard error
// whatever log_path says. This sets libubsan's report file itself, at start-up, from the
// log_path of UBSAN_OPTIONS: a UBSan report then lands where the options put it, as an ASan
// report does. Without a log_path, or without a separate libubsan (clang), it does nothing.

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// The last log_path= of the options: items are separated by ':', ',' or white space, as the
// runtimes' own parser takes them (quoted values are not needed here).
std::string log_path_of(std::string_view options) {
  std::string path;
  constexpr std::string_view separators = ":, \t\n";
  constexpr std::string_view key = "log_path=";
  while (!options.empty()) {
    const std::size_t end = std::min(options.find_first_of(separators), options.size());
    if (const std::string_view item = options.substr(0, end); item.starts_with(key)) {
      path = item.substr(key.size());
    }
    options.remove_prefix(std::min(end + 1, options.size()));
  }
  return path;
}

// Priority 101: before the constructors of the program's own files.
[[gnu::constructor(101)]] void send_ubsan_reports_to_log_path() {
  const char* options = std::getenv("UBSAN_OPTIONS");
  if (options == nullptr) return;
  const std::string path = log_path_of(options);
  if (path.empty()) return;
  void* ubsan = dlopen("libubsan.so.1", RTLD_NOLOAD | RTLD_LAZY);
  if (ubsan == nullptr) return;
  // Looked up in libubsan itself: its own definition, not the one the program's calls bind to.
  void* symbol = dlsym(ubsan, "__sanitizer_set_report_path");
  if (symbol != nullptr) {
    void (*set_report_path)(const char*) = nullptr;
    static_assert(sizeof set_report_path == sizeof symbol);
    std::memcpy(&set_report_path, &symbol, sizeof symbol);
    set_report_path(path.c_str());
  }
  dlclose(ubsan);
}

}  // namespace
