#pragma once
// The few socket matters in which the operating systems differ: their error texts, the options of
// a listening socket, readiness waits, and host-name lookups.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace nudgelet::platform {

// A socket layer's error code (errno on POSIX, a WSA code on Windows) with the system's own text:
// strerror's on POSIX, FormatMessage's on Windows (whose socket codes strerror does not know).
support::Error socket_error(int code);

// Lets a listening socket bind again while connections of an earlier listener on its port linger
// in TIME_WAIT, as servers on POSIX systems do; Windows needs nothing (its SO_REUSEADDR would
// let another program take the port).
support::Status allow_rebinding_listener(std::intptr_t native);

// Asks that further listening sockets of this program may bind the same port, with the system
// spreading incoming connections among them (SO_REUSEPORT on Linux). False where the system has
// no such sharing (Windows): one listener then serves the port alone.
bool share_listening_port(std::intptr_t native);

// Whether the system has such sharing at all: where it has not, one event loop serves every
// listener and further loops would wait for nothing.
bool listening_ports_can_be_shared();

// How many bytes written to a connected TCP socket its peer has not acknowledged yet (sent or
// not): zero once the peer has everything. None where the system does not tell (Windows) or the
// query fails.
std::optional<std::size_t> unacknowledged_bytes(std::intptr_t native);

// Whether waiting for a socket to become readable or writable is the system's own (epoll on
// Linux). On Windows Asio emulates it (a zero-byte overlapped read; for writability a select()
// thread), while reading and writing a socket is what its completion port does natively.
#if defined(_WIN32)
inline constexpr bool native_readiness_waits = false;
#else
inline constexpr bool native_readiness_waits = true;
#endif

// What a failed accept on a listening socket says, by the socket layer's error code.
enum class AcceptFailure {
  Connection,    // the one connection being accepted failed (aborted or reset before it was taken)
  Transient,     // the system is short of something (descriptors, memory, buffers): may pass
  ListenerDead,  // the socket will never accept again (closed, shut down, no longer listening)
};
AcceptFailure classify_accept_failure(int code);

// The system resolver's addresses for `host`, in its order, as numeric texts ("192.0.2.1",
// "fe80::1%eth0"); the resolver's own error text when it fails.
support::Result<std::vector<std::string>> lookup_host(const std::string& host);

}  // namespace nudgelet::platform
