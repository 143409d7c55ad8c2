#pragma once
// The desktop approval prompt: the pairing state's prompt callback. Each prompt shows a yes/no
// warning dialog on a detached thread of its own; Yes registers the waiting phone, records the
// decision approved and turns on input and power commands (saved to the configuration file); No
// drops the waiting request and records the decision denied.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/pairing.hpp"
#include "platform/desktop_integration.hpp"
#include "shell/config_watch.hpp"

namespace nudgelet::shell {

inline constexpr std::string_view pairing_prompt_caption = "Nudgelet Pairing Request";

// The dialog text naming the phone: its quoted name and address when an enrolment waits with a
// name, else the address alone.
std::string pairing_prompt_text(const std::optional<std::string>& device_name, std::string_view peer);

// The notice after a Yes whose phone could not be stored (the device list cannot be written).
inline constexpr std::string_view pairing_failed_caption = "Nudgelet Pairing Failed";
std::string pairing_failed_text(const std::optional<std::string>& device_name, std::string_view peer,
                                std::string_view error);

// The callback installed in every pairing state: starts a detached thread running
// prompt_pairing_approval and returns at once. When no thread can be started the failure is
// logged and the prompt is settled as denied, so the decision never stays pending.
void spawn_pairing_prompt(platform::DesktopIntegration& desktop, std::shared_ptr<ConfigWatch> watch,
                          api::PairingPromptRequest request);

// Starts `body` on a new detached thread; throws std::system_error when no thread can be started.
using PromptThreadStarter = std::function<void(std::function<void()> body)>;
void start_detached_thread(std::function<void()> body);
// spawn_pairing_prompt with the way threads are started made explicit.
void launch_pairing_prompt(platform::DesktopIntegration& desktop, std::shared_ptr<ConfigWatch> watch,
                           api::PairingPromptRequest request, const PromptThreadStarter& start);

// Shows the dialog and applies the answer (the configuration saved through `watch`); blocks until
// the dialog is answered.
void prompt_pairing_approval(platform::DesktopIntegration& desktop, ConfigWatch& watch,
                             const api::PairingPromptRequest& request);

}  // namespace nudgelet::shell
