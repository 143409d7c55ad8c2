#include "support/process_exit.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

// An AddressSanitizer build looks for leaks in an exit hook, which std::_Exit skips.
#if defined(__SANITIZE_ADDRESS__)
#define NUDGELET_CHECKS_LEAKS_AT_EXIT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NUDGELET_CHECKS_LEAKS_AT_EXIT 1
#endif
#endif
#ifdef NUDGELET_CHECKS_LEAKS_AT_EXIT
#include <sanitizer/lsan_interface.h>
#endif

namespace nudgelet::support {

int exit_status(const Status& result) {
  if (result) return 0;
  const std::string line = "Error: " + result.error().debug() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return 1;
}

void exit_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
#ifdef NUDGELET_CHECKS_LEAKS_AT_EXIT
  // The sanitizer stops every other thread for the check and scans their stacks and registers,
  // so what a thread still running uses counts as reachable. A leak ends the process here, with
  // the sanitizer's exit code.
  __lsan_do_leak_check();
#endif
  std::_Exit(status);
}

}  // namespace nudgelet::support
