#pragma once
// The power commands, each carried out by a program of the platform and waited for, and the
// program runner they share with the security-screen fallback and "Open Data Folder".

#include <string>
#include <string_view>
#include <vector>

#include "control/command.hpp"
#include "platform/process_runner.hpp"
#include "support/error.hpp"

namespace nudgelet::control {

// The reply text of the action ("sleep command sent", ...), or run_program's error.
support::Result<std::string> run_power_action(platform::ProcessRunner& runner, SystemAction action);

// Starts the program, waits for it without a time limit, and succeeds when it exits with 0.
// Errors: the OS error when it cannot be started; "<program> exited with status exit code: N"
// otherwise (N in decimal, or "0x" and lower-case hex when the code's top bit is set).
support::Status run_program(platform::ProcessRunner& runner, std::string_view program,
                            const std::vector<std::string>& arguments);

}  // namespace nudgelet::control
