#pragma once
// Child programs on Linux: fork, exec (the search of PATH) and waitpid; power actions through
// systemd.

#include <memory>

#include "platform/process_runner.hpp"

namespace nudgelet::platform::linux_backend {

std::unique_ptr<ProcessRunner> make_process_runner();

}  // namespace nudgelet::platform::linux_backend
