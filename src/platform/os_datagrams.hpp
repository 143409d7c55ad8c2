#pragma once
// UDP datagrams taken from and given to a socket several at a time where the system can
// (recvmmsg and sendmmsg on Linux), one at a time where it cannot (Windows). A call never waits:
// it reports that nothing could be done, and the caller waits for the socket.

#include <cstddef>
#include <cstdint>
#include <span>

#include "support/error.hpp"

namespace nudgelet::platform {

// A socket address in the system's own form (a sockaddr), in storage that the caller owns.
struct SocketAddress {
  void* data = nullptr;
  std::size_t capacity = 0;  // bytes of storage
  std::size_t length = 0;    // bytes in use
};

struct IncomingDatagram {
  std::span<unsigned char> buffer;  // where its bytes go
  std::size_t length = 0;           // its bytes in `buffer`
  bool cut = false;                 // it was longer than `buffer`; the rest is lost
  SocketAddress source;
};

struct OutgoingDatagram {
  std::span<const unsigned char> payload;
  const void* destination = nullptr;  // a sockaddr
  std::size_t destination_length = 0;
};

// Receives datagrams queued on `socket`, at most `datagrams.size()`: how many (0 when none is
// queued), or the error of the receive. `socket` is a descriptor or a Windows SOCKET.
support::Result<std::size_t> receive_datagrams(std::intptr_t socket, std::span<IncomingDatagram> datagrams);

// Sends `datagrams` in order, each as one datagram: how many were sent (0 when the socket's
// buffer is full), or the error of the first one, which was not sent.
support::Result<std::size_t> send_datagrams(std::intptr_t socket, std::span<const OutgoingDatagram> datagrams);

}  // namespace nudgelet::platform
