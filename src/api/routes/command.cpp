/*
 * Answers a command request: handle_command authenticates with pairing codes refused, sorts the
 * command into a class with command_class, and applies that class's headless and configuration
 * gates. Once the command is admitted, perform dispatches on the command variant to the matching
 * control action and turns the outcome into a success reply or an ApiError. The status of an error
 * depends on the kind of command: 400, 500 or 501. A command for which control::may_block holds is
 * returned as BlockingWork instead of being run at once.
 */
#include "api/routes/command.hpp"

#include <string>
#include <type_traits>

#include "api/auth.hpp"
#include "control/input.hpp"
#include "control/power.hpp"
#include "control/security_screen.hpp"
#include "control/wake_on_lan.hpp"

namespace nudgelet::api {

namespace {

// Merges the lambdas into one callable, so std::visit picks the overload whose parameter matches
// the alternative held in command.kind.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Spelled out for compilers without deduction for aggregates (the fuzzing build's clang).
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// An action's failure, sent with the status its kind uses and the action's text unchanged.
HandlerReply failure(std::uint16_t status, const support::Error& error) { return ApiError{error.display(), status}; }

HandlerReply perform(const ApiState& state, const control::CommandRequest& command) {
  using C = control::CommandRequest;
  return std::visit(
      Overloaded{
          [](const C::Wake& c) -> HandlerReply {
            // A missing broadcast or port falls back to the control defaults; a failed send is
            // answered with 400.
            auto sent = control::send_wake_on_lan(c.mac, c.broadcast.value_or(std::string(control::default_wake_broadcast)),
                                         c.port.value_or(control::default_wake_port));
            if (!sent) return failure(400, sent.error());
            return success("wake packet sent");
          },
          [&state](const C::MouseMove& c) -> HandlerReply {
            auto moved = control::move_mouse_by(state.platform.input, c.delta_x, c.delta_y);
            // A failed move is answered with 500, not the 400 used for key and media failures.
            if (!moved) return failure(500, moved.error());
            // The message echoes both deltas; for example, delta_x 5 and delta_y -3 give "mouse
            // moved by 5, -3".
            return success("mouse moved by " + std::to_string(c.delta_x) + ", " + std::to_string(c.delta_y));
          },
          [&state](const C::MouseClick& c) -> HandlerReply {
            // An omitted double_click means a single click, and an omitted button means the left
            // one.
            const bool double_click = c.double_click.value_or(false);
            control::click_mouse_button(state.platform.input, c.button.value_or(control::PointerButton::Left), double_click);
            return success(double_click ? "mouse double click sent" : "mouse click sent");
          },
          [&state](const C::MouseButton& c) -> HandlerReply {
            control::set_mouse_button_state(state.platform.input, c.button.value_or(control::PointerButton::Left), c.action);
            return success("mouse button state sent");
          },
          [&state](const C::MouseScroll& c) -> HandlerReply {
            control::scroll_mouse(state.platform.input, c.direction, c.amount);
            return success("mouse scroll sent");
          },
          [&state](const C::KeyPress& c) -> HandlerReply {
            auto sent = control::send_key_combination(state.platform.input, c.key);
            if (!sent) return failure(400, sent.error());
            return success("key press sent: " + c.key);
          },
          [&state](const C::TextInput& c) -> HandlerReply {
            control::type_text(state.platform.input, c.text);
            return success("text input sent");
          },
          [&state](const C::Media& c) -> HandlerReply {
            auto sent = control::press_media_key(state.platform.input, c.action);
            if (!sent) return failure(400, sent.error());
            return success("media command sent");
          },
          [&state](const C::System& c) -> HandlerReply {
            auto done = control::run_power_action(state.platform.processes, c.action);
            // A failed power action is answered with 501; on success, the action's own text
            // becomes the message.
            if (!done) return failure(501, done.error());
            return success(std::move(*done));
          },
          [&state](const C::SecurityScreen& c) -> HandlerReply {
            auto reply = control::run_security_screen(state.platform, state.headless, c.fallback);
            // The security screen supplies its own ok flag, message and result, which are passed
            // through unchanged.
            return ApiResponse<control::CommandResult>{reply.ok, std::move(reply.message), std::move(reply.result)};
          },
      },
      command.kind);
}

}  // namespace

CommandClass command_class(const control::CommandRequest& command) {
  using C = control::CommandRequest;
  return std::visit(
      [](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        // Only Wake skips the permission gates; System and SecurityScreen are Power, and every
        // other kind is Input.
        if constexpr (std::is_same_v<T, C::Wake>) {
          return CommandClass::Ungated;
        } else if constexpr (std::is_same_v<T, C::System> || std::is_same_v<T, C::SecurityScreen>) {
          return CommandClass::Power;
        } else {
          return CommandClass::Input;
        }
      },
      command.kind);
}

ReplyOrWork<HandlerReply> handle_command(const ApiState& state, const PeerAddress& client, const Headers& headers,
                                         const control::CommandRequest& command) {
  // PairingCodeRule::Reject means a grant made by a pairing code does not admit a command.
  const auto admitted = snapshot_and_authenticate(state, client, headers, true, PairingCodeRule::Reject);
  if (!admitted) return HandlerReply(admitted.error());
  const state::AppConfig& config = admitted->config;

  switch (command_class(command)) {
    case CommandClass::Input:
      // The headless check comes before the configuration check, so a headless server gives this
      // refusal even when input is also disabled.
      if (state.headless) return HandlerReply(forbidden_error("input commands are not available from a non-interactive server"));
      if (!config.allow_input_commands) return HandlerReply(forbidden_error("input commands are disabled in the config"));
      break;
    case CommandClass::Power:
      // A headless server still runs power commands; the security screen refuses on its own.
      if (!config.allow_power_commands) return HandlerReply(forbidden_error("power commands are disabled in the config"));
      break;
    case CommandClass::Ungated:
      break;
  }
  // The lambda captures state and command by copy, so the work can run after this call returns.
  if (control::may_block(command)) return BlockingWork<HandlerReply>{[state, command] { return perform(state, command); }};
  return perform(state, command);
}

}  // namespace nudgelet::api
