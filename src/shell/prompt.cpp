#include "shell/prompt.hpp"

#include <exception>
#include <system_error>
#include <thread>

#include "shell/desktop.hpp"
#include "support/log.hpp"

namespace nudgelet::shell {
namespace {

constexpr std::string_view log_target = "nudgelet_companion::tray";

void set_decision(const api::DecisionSlot& decision, api::PairingDecision value) {
  auto guard = decision.lock();  // a poisoned slot is used regardless
  *guard = value;
}

// Turns on input and power commands and saves the configuration.
support::Status enable_remote_control(ConfigWatch& watch) {
  return watch.save([](state::AppConfig& config) -> support::Status {
    config.allow_input_commands = true;
    config.allow_power_commands = true;
    return {};
  });
}

}  // namespace

std::string pairing_prompt_text(const std::optional<std::string>& device_name, std::string_view peer) {
  std::string who;
  if (device_name) {
    who = "\"" + *device_name + "\" (at " + std::string(peer) + ")";
  } else {
    who = std::string(peer);
  }
  return "A device at " + who +
         " wants to pair with this computer and enable remote mouse, keyboard, and power control.\n\n"
         "Only approve this if you just started pairing from the Nudgelet app on your own phone.\n\n"
         "Allow it?";
}

std::string pairing_failed_text(const std::optional<std::string>& device_name, std::string_view peer,
                                std::string_view error) {
  const std::string who = device_name ? "\"" + *device_name + "\" (at " + std::string(peer) + ")" : std::string(peer);
  return "The device at " + who + " could not be paired, because the list of paired phones could not be saved: " +
         std::string(error) +
         ".\n\nThe phone was told that pairing failed. Free some disk space or make the Nudgelet data folder "
         "writable, then pair the phone again.";
}

void prompt_pairing_approval(platform::DesktopIntegration& desktop, ConfigWatch& watch,
                             const api::PairingPromptRequest& request) {
  const std::optional<std::string> name = api::peek_pending_device_name(request.pending);
  const bool approved = confirm_dialog(desktop, pairing_prompt_caption, pairing_prompt_text(name, request.peer));

  if (!approved) {
    api::clear_pending_pairing(request.pending);
    set_decision(request.decision, api::PairingDecision::denied);
    support::log::info(log_target, "Nudgelet pairing request denied on the desktop", {{"peer", request.peer}});
    return;
  }

  auto device = api::approve_pending_pairing(request.pending, request.devices);
  if (!device) {
    // The phone would lose its pairing at the next start: it is told it was not paired, and the
    // desktop user why. Nothing else of the Yes is applied.
    set_decision(request.decision, api::PairingDecision::denied);
    support::log::error(log_target, "failed to store the approved phone; it is not paired",
                        {{"error", device.error()}, {"peer", request.peer}});
    notify_dialog(desktop, pairing_failed_caption, pairing_failed_text(name, request.peer, device.error().display()));
    return;
  }
  if (*device) {
    support::log::info(log_target, "Nudgelet registered a paired phone with its own token",
                       {{"device", (*device)->device_name}, {"peer", request.peer}});
  }
  // The user's Yes is recorded also when there was no request (activation) or it expired.
  set_decision(request.decision, api::PairingDecision::approved);
  if (auto saved = enable_remote_control(watch); saved) {
    support::log::info(log_target, "Nudgelet pairing approved on the desktop; input and power control enabled",
                       {{"peer", request.peer}});
  } else {
    support::log::error(log_target, "failed to persist approved pairing settings", {{"error", saved.error()}});
  }
}

void start_detached_thread(std::function<void()> body) { std::thread(std::move(body)).detach(); }

void launch_pairing_prompt(platform::DesktopIntegration& desktop, std::shared_ptr<ConfigWatch> watch,
                           api::PairingPromptRequest request, const PromptThreadStarter& start) {
  try {
    // The thread keeps the watch alive: it may outlive the tray.
    start([&desktop, watch, request]() { prompt_pairing_approval(desktop, *watch, request); });
  } catch (const std::system_error& e) {
    // No thread, no dialog: settle the prompt as denied so the decision of the run never stays
    // pending (which would answer every later enrolment as busy).
    support::log::error(log_target, "failed to start the pairing approval prompt", {{"error", std::string(e.what())}});
    api::clear_pending_pairing(request.pending);
    set_decision(request.decision, api::PairingDecision::denied);
  }
}

void spawn_pairing_prompt(platform::DesktopIntegration& desktop, std::shared_ptr<ConfigWatch> watch,
                          api::PairingPromptRequest request) {
  launch_pairing_prompt(desktop, std::move(watch), std::move(request), start_detached_thread);
}

}  // namespace nudgelet::shell
