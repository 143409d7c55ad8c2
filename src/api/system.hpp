#pragma once
// Commands that act on the machine: power actions carried out by a program of the platform
// (waited for), the shared program runner, and Wake-on-LAN magic packets; and the handler of
// POST /v1/wake.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/app.hpp"
#include "api/command.hpp"
#include "api/http.hpp"
#include "api/replies.hpp"
#include "support/error.hpp"

namespace nudgelet::api {

inline constexpr std::string_view default_wake_broadcast = "255.255.255.255";
inline constexpr std::uint16_t default_wake_port = 9;

// The reply text of the action ("sleep command sent", ...), or run_program's error.
support::Result<std::string> run_power_action(SystemAction action);

// Starts the program, waits for it without a time limit, and succeeds when it exits with 0.
// Errors: the OS error when it cannot be started; "<program> exited with status exit code: N"
// otherwise (N in decimal, or "0x" and lower-case hex when the code's top bit is set).
support::Status run_program(std::string_view program, const std::vector<std::string>& arguments);

// The ASCII hexadecimal digits of the text, in order.
std::string keep_hex_digits(std::string_view text);

// Six 0xFF octets, then the MAC sixteen times.
std::array<std::uint8_t, 102> magic_packet(const std::array<std::uint8_t, 6>& mac);

// One magic packet as a UDP datagram from 0.0.0.0:0 with SO_BROADCAST to broadcast:port (an IP
// address, or a host name the resolver looks up). Errors: "MAC address must contain exactly 12
// hex digits", or the socket's or resolver's error text.
support::Status send_wake_on_lan(std::string_view mac, std::string_view broadcast, std::uint16_t port);

// POST /v1/wake: authenticated (device tokens yes, no pairing code), no permission flag applies.
HandlerReply handle_wake(const ApiState& state, const PeerAddress& client, const Headers& headers,
                         const WakeRequest& request);

}  // namespace nudgelet::api
