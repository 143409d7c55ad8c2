#include "support/process_exit.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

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
  std::_Exit(status);
}

}  // namespace nudgelet::support
