/*
 * Carries out the security_screen command: it checks whether this process may raise the secure
 * attention sequence, sends it when allowed, and on refusal or failure optionally locks the
 * computer through the lock power program. run_security_screen drives the steps.
 * send_secure_attention_sequence decides and makes the call, apply_lock_fallback turns a refusal
 * or failure into the final CommandResult, and the log-name helpers feed the log events. Any
 * non-Success result becomes a reply with ok false and the message "security screen unavailable".
 */
#include "control/security_screen.hpp"

#include "control/power.hpp"
#include "platform/process_runner.hpp"
#include "platform/security_screen.hpp"
#include "support/log.hpp"

namespace nudgelet::control {

namespace {

constexpr std::string_view log_target = "nudgelet_companion::app";
constexpr std::string_view unavailable_message = "security screen unavailable";

}  // namespace

std::string_view command_status_log_name(CommandStatus status) {
  switch (status) {
    case CommandStatus::Success:
      return "Success";
    case CommandStatus::Unsupported:
      return "Unsupported";
    case CommandStatus::PermissionRequired:
      return "PermissionRequired";
    case CommandStatus::ExecutionFailed:
      return "ExecutionFailed";
  }
  // Returned only for a value outside the listed enumerators; the final returns of the two
  // switches below work the same way.
  return "ExecutionFailed";
}

std::string_view security_screen_action_log_name(SecurityScreenAction action) {
  switch (action) {
    case SecurityScreenAction::SecureAttentionSequence:
      return "SecureAttentionSequence";
    case SecurityScreenAction::Lock:
      return "Lock";
    case SecurityScreenAction::None:
      return "None";
  }
  return "None";
}

std::string describe_sas_availability(SasAvailability reason) {
  if (reason == SasAvailability::PolicyOff) {
    return "Windows policy \"Disable or enable software Secure Attention Sequence\" is off on this computer, so no "
           "application may raise Ctrl+Alt+Delete.";
  }
  return "Windows only accepts a software Ctrl+Alt+Delete from a service or a signed accessibility app installed in "
         "Program Files. The Nudgelet companion runs as a normal desktop app, so Windows refuses it.";
}

SasOutcome send_secure_attention_sequence(platform::SecurityScreen& screen) {
  // The policy is queried before UI access is checked, but missing UI access is reported first. A
  // process lacking both therefore gets the NeedsUiAccess explanation.
  const bool policy_allows = screen.policy_allows_software_sas();
  if (!screen.has_ui_access()) return SasUnavailable{describe_sas_availability(SasAvailability::NeedsUiAccess)};
  if (!policy_allows) return SasUnavailable{describe_sas_availability(SasAvailability::PolicyOff)};
  switch (screen.send_sas()) {
    case platform::SasCall::Sent:
      return SasSent{};
    case platform::SasCall::LibraryMissing:
      return SasFailed{"this Windows installation does not provide sas.dll"};
    case platform::SasCall::FunctionMissing:
      return SasFailed{"sas.dll on this computer does not export SendSAS"};
  }
  return SasFailed{"sas.dll on this computer does not export SendSAS"};
}

CommandResult apply_lock_fallback(platform::ProcessRunner& runner, SecurityScreenFallback fallback, CommandStatus status,
                                  const std::string& text) {
  // Without a fallback, the status and text pass through unchanged, for example PermissionRequired
  // with the refusal explanation.
  if (fallback == SecurityScreenFallback::None) return {status, SecurityScreenAction::None, false, text};

  const platform::ProgramInvocation lock = runner.power_program(platform::PowerAction::Lock);
  const support::Status locked = run_program(runner, lock.program, lock.arguments);
  // A successful lock turns the result into Success with fallback_used set, keeping the refusal
  // text as the detail.
  if (locked) return {CommandStatus::Success, SecurityScreenAction::Lock, true, text};
  // When both the screen and the lock fail, the status is ExecutionFailed and the lock's error is
  // appended to the original text.
  return {CommandStatus::ExecutionFailed, SecurityScreenAction::None, false,
          text + " Locking the computer instead also failed: " + locked.error().display()};
}

SecurityScreenReply run_security_screen(const platform::Platform& platform, bool headless, SecurityScreenFallback fallback) {
  support::log::info(log_target, "security screen command authorized", {{"fallback", log_name_of(fallback)}});

  // Headless: returns Unsupported without querying the security screen or starting any program.
  if (headless) {
    CommandResult result{CommandStatus::Unsupported, SecurityScreenAction::None, false,
                         "no one is signed in on this computer right now, so there is no desktop to show the "
                         "security screen on"};
    support::log::warn(log_target, "security screen command refused",
                       {{"status", command_status_log_name(result.status)}});
    return {false, std::string(unavailable_message), std::move(result)};
  }

  const SasOutcome outcome = send_secure_attention_sequence(platform.security_screen);
  CommandResult result;
  if (std::holds_alternative<SasSent>(outcome)) {
    result = {CommandStatus::Success, SecurityScreenAction::SecureAttentionSequence, false,
              "Windows accepted the Secure Attention Sequence"};
  } else if (const auto* unavailable = std::get_if<SasUnavailable>(&outcome)) {
    // A refusal enters the fallback as PermissionRequired and a failed call as ExecutionFailed;
    // the fallback may replace either with Success.
    result = apply_lock_fallback(platform.processes, fallback, CommandStatus::PermissionRequired, unavailable->explanation);
  } else {
    result = apply_lock_fallback(platform.processes, fallback, CommandStatus::ExecutionFailed, std::get<SasFailed>(outcome).error);
  }

  // Only the failure path logs a warning with the detail. Success logs the action taken and
  // whether the fallback ran.
  if (result.status != CommandStatus::Success) {
    support::log::warn(log_target, "security screen command could not be completed",
                       {{"status", command_status_log_name(result.status)}, {"detail", result.detail}});
    return {false, std::string(unavailable_message), std::move(result)};
  }
  support::log::info(log_target, "security screen command completed",
                     {{"action", security_screen_action_log_name(result.action)}, {"fallback_used", result.fallback_used}});
  // Success reached through the fallback still says the screen was unavailable, so the message
  // tells a lock apart from the screen itself.
  std::string message = result.fallback_used ? "security screen unavailable; fallback performed" : "security screen opened";
  return {true, std::move(message), std::move(result)};
}

}  // namespace nudgelet::control
