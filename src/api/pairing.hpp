#pragma once
// The pairing memory of one server run: the desktop decision, the enrolment waiting for it, the
// current QR pairing code, the callback that puts an approval prompt on the desktop and the time
// of the latest prompt. Nothing here is written to disk.
//
// PairingState is a handle: every member is shared by reference count, so copies of it (the
// desktop shell's, the API state's) are one and the same pairing state.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "state/app_config.hpp"
#include "state/devices.hpp"
#include "support/clock.hpp"
#include "support/digest.hpp"
#include "support/error.hpp"
#include "support/shared.hpp"

namespace nudgelet::api {

using state::SharedDevices;

// How long each thing stays good, measured on the monotonic clock (inclusive bounds).
constexpr support::Duration pending_pairing_lifetime = std::chrono::seconds(120);
constexpr support::Duration pairing_code_lifetime = std::chrono::seconds(600);
// Prompts are at least this far apart.
constexpr support::Duration prompt_spacing = std::chrono::seconds(10);

enum class PairingDecision : std::uint8_t { idle = 0, pending = 1, approved = 2, denied = 3 };
// "idle", "pending", "approved", "denied": the texts of the pairing status reply.
std::string_view pairing_decision_name(PairingDecision decision);

// An enrolment that waits for the desktop user's approval.
struct PendingPairing {
  std::string device_id;     // new UUID; becomes the paired device's id
  std::string device_name;   // as the enrolment settled it
  std::string device_token;  // new UUID; the phone's future token
  support::Instant requested_at{};
  bool operator==(const PendingPairing&) const = default;
};

struct PairingCodeSlot {
  std::optional<std::string> code;  // absent until the first code is issued
  support::Instant issued_at{};     // meaningless while `code` is absent
  bool used = false;                // set once the code has started a prompt
};

using DecisionSlot = support::Shared<PairingDecision>;

// The handle of the pending-request slot, with the clock its validity is measured on, so a prompt
// that holds it judges expiry exactly as the server run does.
struct PendingSlot {
  support::Shared<std::optional<PendingPairing>> slot;
  std::shared_ptr<const support::Clock> clock;
};

// What the prompt callback receives.
struct PairingPromptRequest {
  state::SharedConfig config;
  DecisionSlot decision;
  PendingSlot pending;
  SharedDevices devices;
  std::string peer;  // IP address of the client that asked, in its usual text form
};

// Puts a prompt on the desktop. Takes the request by value and must return at once.
using PairingPromptCallback = std::function<void(PairingPromptRequest)>;

enum class PromptOutcome : std::uint8_t { Started = 0, Busy = 1, NoDesktop = 2, CodeRejected = 3 };

struct PairingState {
  DecisionSlot decision;
  PendingSlot pending;
  support::Shared<PairingCodeSlot> code;
  // Null when no desktop side is present.
  std::shared_ptr<const PairingPromptCallback> prompt_callback;
  support::Shared<std::optional<support::Instant>> last_prompt_at;
  std::shared_ptr<const support::Clock> clock;
};

// Decision idle, no pending request, no code, no prompt yet. `prompt_callback` absent (or empty)
// means no desktop side.
PairingState new_pairing_state(std::optional<PairingPromptCallback> prompt_callback,
                               std::shared_ptr<const support::Clock> clock = support::steady_clock());

// Replaces the current code with a new one (unused, issued now) and returns it. Fails only when
// the OS random source does.
support::Result<std::string> issue_pairing_code(const PairingState& state);

// A new request with fresh id and token, requested now; not stored. Fails only when the OS random
// source does.
support::Result<PendingPairing> new_pending_pairing(std::string device_name,
                                                    const support::Clock& clock = *support::steady_clock());

// Starts a desktop prompt unless none can be shown, one is open, the last began under 10 s ago, or
// the given code is not the current unused valid one. `new_request` (enrolment) replaces the
// pending request when the prompt starts; `code` is consumed only then.
PromptOutcome request_desktop_approval(const PairingState& state, std::string peer, state::SharedConfig config,
                                       SharedDevices devices, std::optional<PendingPairing> new_request,
                                       std::optional<std::string> code);

// On Yes: registers the pending request with the registry when it is still valid, clears the
// slot and returns the request; none (and nothing changed) when it is absent or expired. When
// the registry cannot store the device (its file cannot be written) the slot is cleared all the
// same and the error is returned: the phone is not paired.
support::Result<std::optional<PendingPairing>> approve_pending_pairing(const PendingSlot& pending,
                                                                      const SharedDevices& devices);
std::optional<std::string> peek_pending_device_name(const PendingSlot& pending);
void clear_pending_pairing(const PendingSlot& pending);
// Whether a valid pending request has exactly this id. The caller trims the id.
bool pending_pairing_matches(const PendingSlot& pending, std::string_view device_id);

// Whether `value` is the current code and not older than 600 s; used or not.
bool pairing_code_valid(const PairingState& state, std::string_view value);
// The same, and the code has not started a prompt yet.
bool pairing_code_unused_valid(const PairingState& state, std::string_view value);

// Codes and tokens are compared without an early exit (see support/digest.hpp).
using support::constant_time_eq;

}  // namespace nudgelet::api
