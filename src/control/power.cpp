/*
 * Maps a SystemAction to the platform's power program, runs it through the shared ProcessRunner,
 * and turns its exit status into a reply text or an error. run_program is the common step. A start
 * failure passes the runner's error through, and a non-zero exit becomes a message built by
 * exit_status_text.
 */
#include "control/power.hpp"

#include <cstdio>

#include "platform/process_runner.hpp"

namespace nudgelet::control {

namespace {

platform::PowerAction power_action_of(SystemAction action) {
  switch (action) {
    case SystemAction::Sleep:
      return platform::PowerAction::Sleep;
    case SystemAction::Restart:
      return platform::PowerAction::Restart;
    case SystemAction::Shutdown:
      return platform::PowerAction::Shutdown;
    case SystemAction::Lock:
      return platform::PowerAction::Lock;
    case SystemAction::Logoff:
      return platform::PowerAction::Logoff;
  }
  // Reached only for a value outside the five enumerators.
  return platform::PowerAction::Lock;
}

std::string reply_text_of(SystemAction action) { return std::string(name_of(action)) + " command sent"; }

std::string exit_status_text(const platform::ExitStatus& status) {
  if (status.kind == platform::ExitStatus::Kind::Signal) return "signal: " + std::to_string(status.value);
  // Codes with the top bit set are shown in hex; for example, a value of 0x80000001 gives "exit
  // code: 0x80000001". A signal gives "signal: N" instead.
  if ((status.value & 0x80000000u) != 0) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", status.value);
    return "exit code: 0x" + std::string(hex);
  }
  return "exit code: " + std::to_string(status.value);
}

}  // namespace

support::Status run_program(platform::ProcessRunner& runner, std::string_view program,
                            const std::vector<std::string>& arguments) {
  auto status = runner.run(program, arguments);
  if (!status) return support::fail(status.error());
  if (!status->success()) {
    return support::fail(std::string(program) + " exited with status " + exit_status_text(*status));
  }
  return {};
}

support::Result<std::string> run_power_action(platform::ProcessRunner& runner, SystemAction action) {
  const platform::ProgramInvocation invocation = runner.power_program(power_action_of(action));
  auto ran = run_program(runner, invocation.program, invocation.arguments);
  // The reply text is built only after the program has exited successfully.
  if (!ran) return support::fail(ran.error());
  return reply_text_of(action);
}

}  // namespace nudgelet::control
