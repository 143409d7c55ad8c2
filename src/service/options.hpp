#pragma once
// The time limits and connection caps of the listeners. The defaults are the product's; tests
// shorten the limits, and the benchmark's server raises the per-address cap.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "support/clock.hpp"

namespace nudgelet::service {

// Faults that tests inject into the listeners; the product has none. Each hook may throw, and so
// stands for a failure that cannot be provoked from outside, such as the TLS library or the
// allocator running out of memory.
struct ListenerFaults {
  // As each accepted connection's stream is made (where the TLS library fails to make a session).
  std::function<void()> making_stream;
  // As each accept loop (one per event loop) begins, outside the start of any connection.
  std::function<void()> starting_accept_loop;
  // Before each accept: a socket-layer error code (errno; a WSA code on Windows) that the accept
  // fails with instead of accepting, or none to accept.
  std::function<std::optional<int>()> failing_accept;
};

struct ServerOptions {
  // A TLS connection whose handshake has not completed this long after it was accepted is closed.
  support::Duration tls_handshake_timeout = std::chrono::seconds(10);
  // The grace period of the HTTPS listener's graceful stop.
  support::Duration shutdown_grace = std::chrono::seconds(5);
  // Pauses before a failed accept is retried.
  support::Duration https_accept_retry = std::chrono::milliseconds(50);
  support::Duration http_accept_retry = std::chrono::seconds(1);
  // Waiting for the (next) request's head, for its body, and for the peer to take a reply; an idle
  // HTTP/2 connection is closed after the first.
  support::Duration header_read_timeout = std::chrono::seconds(30);
  support::Duration body_read_timeout = std::chrono::seconds(30);
  support::Duration write_timeout = std::chrono::seconds(30);
  // A closing connection keeps reading (and dropping) what the peer still sends until the peer
  // has taken all it was sent, so that it gets the replies rather than a reset: given up when the
  // peer has taken nothing more for this long (where the system tells; else once the write limit
  // has passed since the close began). Also how long a stop announcement waits for its PING.
  support::Duration lingering_close = std::chrono::seconds(2);

  // Connections open at once from one client IP address, over both listeners together. A phone
  // needs a handful; one peer must not take every connection. Whole addresses, not IPv6
  // prefixes: the phones of one network share a /64.
  std::size_t max_connections_per_address = 32;
  // Connections open at once over both listeners. On Linux an idle connection costs about
  // 19 KiB over TLS and 30 KiB with HTTP/2 over TLS (mostly the TLS and HTTP/2 libraries'
  // sessions); on Windows, whose TLS stream keeps two record buffers of its own, about 35 KiB
  // more, and with HTTP/2 about 8 KiB more again, its frame buffer staying resident there. So this
  // bounds their memory near 150 MiB at most.
  std::size_t max_connections = 2048;
  // Descriptors kept free below the process's limit, where it has one, for the data files, the
  // credential store, child programs, the UI toolkit and the listeners' own sockets: the cap on
  // all connections is lowered to the limit minus this.
  std::size_t descriptor_reserve = 256;
  // A connection refused by a cap, one that failed to start and a failed accept are each logged
  // at most this often; what happened meanwhile is written, with its count, when the interval
  // ends.
  support::Duration refusal_log_interval = std::chrono::seconds(5);

  // Tests only: null in the product.
  std::shared_ptr<const ListenerFaults> faults;
};

}  // namespace nudgelet::service
