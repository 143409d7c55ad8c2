#pragma once
// The outcome of the security-screen command, sent as the "data" of its reply.

#include <cstdint>
#include <string>
#include <string_view>

namespace nudgelet::control {

enum class CommandStatus : std::uint8_t { Success, Unsupported, PermissionRequired, ExecutionFailed };
enum class SecurityScreenAction : std::uint8_t { SecureAttentionSequence, Lock, None };

// Names as written in JSON: "success", "unsupported", "permission_required", "execution_failed".
std::string_view command_status_name(CommandStatus status);
// "secure_attention_sequence", "lock", "none".
std::string_view security_screen_action_name(SecurityScreenAction action);

struct CommandResult {
  CommandStatus status = CommandStatus::Success;
  SecurityScreenAction action = SecurityScreenAction::None;
  bool fallback_used = false;
  std::string detail;
  bool operator==(const CommandResult&) const = default;
};

}  // namespace nudgelet::control
