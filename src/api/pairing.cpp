/*
 * Runs the in-memory pairing flow. Codes, device ids and tokens are fresh UUIDs, and their age is
 * checked against the shared clock with inclusive lifetimes. Each slot is read or written under
 * its own lock. request_desktop_approval is the gate that moves the decision to pending and hands
 * shared handles to the desktop callback. approve_pending_pairing, peek, match and clear then act
 * on the pending slot that prompt holds. Code checks go through constant_time_eq.
 */
#include "api/pairing.hpp"

#include <cstddef>
#include <utility>

#include "state/devices.hpp"
#include "support/ids.hpp"
#include "support/log.hpp"

namespace nudgelet::api {

namespace {

constexpr std::string_view log_target = "nudgelet_companion::pairing";

// Now minus `then`; an instant in the future counts as age zero.
support::Duration age(support::Instant now, support::Instant then) {
  return now > then ? now - then : support::Duration::zero();
}

bool still_valid(support::Instant now, support::Instant then, support::Duration lifetime) {
  // Inclusive: a code issued at t=0 with its 600 s lifetime still matches at exactly t=600 s and
  // fails one tick later.
  return age(now, then) <= lifetime;
}

bool pending_valid(const PendingPairing& request, support::Instant now) {
  return still_valid(now, request.requested_at, pending_pairing_lifetime);
}

bool code_matches(const PairingCodeSlot& slot, std::string_view value, support::Instant now) {
  // An absent code never matches, and age is tested before the text; the used flag is left to the
  // callers.
  return slot.code.has_value() && still_valid(now, slot.issued_at, pairing_code_lifetime) &&
         constant_time_eq(value, *slot.code);
}

}  // namespace

std::string_view pairing_decision_name(PairingDecision decision) {
  switch (decision) {
    case PairingDecision::idle: return "idle";
    case PairingDecision::pending: return "pending";
    case PairingDecision::approved: return "approved";
    case PairingDecision::denied: return "denied";
  }
  // Reached only by a value outside the four named enumerators, such as one cast from a raw
  // number; it reads as idle.
  return "idle";
}

PairingState new_pairing_state(std::optional<PairingPromptCallback> prompt_callback,
                               std::shared_ptr<const support::Clock> clock) {
  // A null clock becomes the steady clock, and the same pointer goes to the state and to its
  // pending slot, so every later now() in this file has a target.
  if (!clock) clock = support::steady_clock();
  PairingState state{
      .decision = DecisionSlot(PairingDecision::idle),
      .pending = PendingSlot{.slot = {}, .clock = clock},
      .code = {},
      .prompt_callback = nullptr,
      .last_prompt_at = {},
      .clock = clock,
  };
  // An empty std::function counts as no desktop, just like none, leaving prompt_callback null.
  if (prompt_callback && *prompt_callback) {
    state.prompt_callback = std::make_shared<const PairingPromptCallback>(std::move(*prompt_callback));
  }
  return state;
}

support::Result<std::string> issue_pairing_code(const PairingState& state) {
  auto code = support::new_uuid_v4();
  if (!code) return support::fail(code.error().context("failed to issue a pairing code"));
  // The slot is replaced whole, so any earlier code stops matching and the new one starts unused.
  support::Instant now = state.clock->now();
  auto slot = state.code.lock();
  *slot = PairingCodeSlot{.code = *code, .issued_at = now, .used = false};
  return std::move(*code);
}

support::Result<PendingPairing> new_pending_pairing(std::string device_name, const support::Clock& clock) {
  auto device_id = support::new_uuid_v4();
  if (!device_id) return support::fail(device_id.error().context("failed to create a pairing request"));
  auto device_token = support::new_uuid_v4();
  // Either UUID failing aborts with no request made.
  if (!device_token) return support::fail(device_token.error().context("failed to create a pairing request"));
  return PendingPairing{
      .device_id = std::move(*device_id),
      .device_name = std::move(device_name),
      .device_token = std::move(*device_token),
      .requested_at = clock.now(),
  };
}

PromptOutcome request_desktop_approval(const PairingState& state, std::string peer, state::SharedConfig config,
                                       SharedDevices devices, std::optional<PendingPairing> new_request,
                                       std::optional<std::string> code) {
  if (!state.prompt_callback || !*state.prompt_callback) return PromptOutcome::NoDesktop;

  // Busy desktop: an enrolment is told so, an activation is answered as if its prompt started.
  const PromptOutcome busy = new_request ? PromptOutcome::Busy : PromptOutcome::Started;
  // An open prompt answers before any spacing check or code consumption, so a code is never spent
  // on a busy desktop.
  if (*state.decision.lock() == PairingDecision::pending) return busy;

  {
    // Spacing check and code consumption under one held lock, so two enrolments arriving
    // together cannot both start a prompt.
    auto last_prompt = state.last_prompt_at.lock();
    const support::Instant now = state.clock->now();
    // Example: a prompt at t=100 s makes any request before t=110 s busy; at exactly 110 s the age
    // equals the spacing and passes.
    if (last_prompt->has_value() && age(now, **last_prompt) < prompt_spacing) return busy;
    if (code) {
      auto slot = state.code.lock();
      // A used, wrong or expired code is rejected rather than reported busy; the code slot lock
      // nests inside the prompt-time lock.
      if (slot->used || !code_matches(*slot, *code, now)) return PromptOutcome::CodeRejected;
      slot->used = true;
    }
    *last_prompt = now;
  }

  // An activation keeps whatever enrolment is already pending; an enrolment replaces it only now
  // that the prompt is certain to start.
  if (new_request) *state.pending.slot.lock() = std::move(*new_request);
  *state.decision.lock() = PairingDecision::pending;

  support::log::info(log_target, "Nudgelet showing a pairing confirmation prompt on the desktop", {{"peer", peer}});

  (*state.prompt_callback)(PairingPromptRequest{
      .config = std::move(config),
      .decision = state.decision,
      .pending = state.pending,
      .devices = std::move(devices),
      .peer = std::move(peer),
  });
  // Started means only that the callback was handed the request; the desktop's answer arrives
  // later through the shared decision slot.
  return PromptOutcome::Started;
}

support::Result<std::optional<PendingPairing>> approve_pending_pairing(const PendingSlot& pending,
                                                                      const SharedDevices& devices) {
  std::optional<PendingPairing> approved;
  {
    auto slot = pending.slot.lock();
    // The request is copied out and the slot lock released before the registry lock is taken, so
    // this function never holds both at once.
    if (!slot->has_value() || !pending_valid(**slot, pending.clock->now())) return std::nullopt;
    approved = **slot;
  }
  auto added = [&] {
    auto registry = devices.lock();
    return state::approve_device(*registry, approved->device_id, approved->device_name, approved->device_token);
  }();
  // Settled either way: a request whose device could not be stored ends as failed, not waiting.
  clear_pending_pairing(pending);
  if (!added) return support::fail(added.error());
  return approved;
}

std::optional<std::string> peek_pending_device_name(const PendingSlot& pending) {
  auto slot = pending.slot.lock();
  // An expired request reads as absent but stays in the slot until clear_pending_pairing empties
  // it.
  if (!slot->has_value() || !pending_valid(**slot, pending.clock->now())) return std::nullopt;
  return (*slot)->device_name;
}

void clear_pending_pairing(const PendingSlot& pending) { pending.slot.lock()->reset(); }

bool pending_pairing_matches(const PendingSlot& pending, std::string_view device_id) {
  auto slot = pending.slot.lock();
  // The id is compared with plain equality, not constant_time_eq.
  return slot->has_value() && pending_valid(**slot, pending.clock->now()) && (*slot)->device_id == device_id;
}

bool pairing_code_valid(const PairingState& state, std::string_view value) {
  const support::Instant now = state.clock->now();
  auto slot = state.code.lock();
  return code_matches(*slot, value, now);
}

bool pairing_code_unused_valid(const PairingState& state, std::string_view value) {
  const support::Instant now = state.clock->now();
  auto slot = state.code.lock();
  // The same tests request_desktop_approval applies to a code, but read only: nothing is marked
  // used here.
  return !slot->used && code_matches(*slot, value, now);
}

}  // namespace nudgelet::api
