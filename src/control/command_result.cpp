#include "control/command_result.hpp"

namespace nudgelet::control {

std::string_view command_status_name(CommandStatus status) {
  switch (status) {
    case CommandStatus::Success: return "success";
    case CommandStatus::Unsupported: return "unsupported";
    case CommandStatus::PermissionRequired: return "permission_required";
    case CommandStatus::ExecutionFailed: return "execution_failed";
  }
  return "execution_failed";
}

std::string_view security_screen_action_name(SecurityScreenAction action) {
  switch (action) {
    case SecurityScreenAction::SecureAttentionSequence: return "secure_attention_sequence";
    case SecurityScreenAction::Lock: return "lock";
    case SecurityScreenAction::None: return "none";
  }
  return "none";
}

}  // namespace nudgelet::control
