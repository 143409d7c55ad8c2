#pragma once
// The time limits of the listeners. The defaults are the product's; tests shorten them.

#include <chrono>

#include "support/clock.hpp"

namespace nudgelet::service {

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
  // How long a closing connection keeps reading (and dropping) what the peer still sends, so
  // that the peer gets the reply rather than a reset.
  support::Duration lingering_close = std::chrono::seconds(2);
};

}  // namespace nudgelet::service
