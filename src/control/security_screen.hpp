#pragma once
// The security_screen command: ask the system to raise the secure attention sequence (the
// Ctrl+Alt+Delete screen) and, when that is refused or impossible, optionally lock the computer
// instead. Every outcome is a CommandResult.

#include <string>
#include <variant>

#include "control/command.hpp"
#include "control/command_result.hpp"
#include "platform/platform.hpp"
#include "platform/process_runner.hpp"
#include "platform/security_screen.hpp"

namespace nudgelet::control {

// Why the system does not let this process raise the screen.
enum class SasAvailability { PolicyOff = 1, NeedsUiAccess = 2 };

struct SasSent {
  bool operator==(const SasSent&) const = default;
};
struct SasUnavailable {
  std::string explanation;
  bool operator==(const SasUnavailable&) const = default;
};
struct SasFailed {
  std::string error;
  bool operator==(const SasFailed&) const = default;
};
using SasOutcome = std::variant<SasSent, SasUnavailable, SasFailed>;

// Log names of the outcome values: "Success", "PermissionRequired", ...; "Lock", "None", ...
std::string_view command_status_log_name(CommandStatus status);
std::string_view security_screen_action_log_name(SecurityScreenAction action);

// The explanation text of a reason.
std::string describe_sas_availability(SasAvailability reason);
// Decides from the platform's facts (policy, UI access) and makes the call when allowed.
SasOutcome send_secure_attention_sequence(platform::SecurityScreen& screen);
// The result of a refused or failed attempt: as it is, or after locking the computer instead.
CommandResult apply_lock_fallback(platform::ProcessRunner& runner, SecurityScreenFallback fallback, CommandStatus status,
                                  const std::string& text);
// What the command answers: "ok", the reply message and the result sent as "data".
struct SecurityScreenReply {
  bool ok = false;
  std::string message;
  CommandResult result;
};

// The whole command, with its log events; sent with status 200 whatever "ok" says. A headless
// server (no one signed in) touches nothing.
SecurityScreenReply run_security_screen(const platform::Platform& platform, bool headless, SecurityScreenFallback fallback);

}  // namespace nudgelet::control
