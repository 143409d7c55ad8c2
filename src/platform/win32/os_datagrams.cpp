/*
 * Receives and sends UDP datagrams through Winsock behind an interface that takes spans of
 * several, handling only the first element of each span per call. Both directions report a
 * would-block as zero datagrams rather than an error, so a non-blocking caller can wait and call
 * again.
 */
#include "platform/os_datagrams.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/win32/os_win_error.hpp"

namespace nudgelet::platform {

// Winsock has no call that takes or gives several datagrams: one per call.

support::Result<std::size_t> receive_datagrams(std::intptr_t socket, std::span<IncomingDatagram> datagrams) {
  // An empty span returns 0 without touching the socket.
  if (datagrams.empty()) return 0;
  IncomingDatagram& d = datagrams.front();
  // In: the room in the caller's address buffer. Out: the length of the sender's address that
  // recvfrom wrote.
  int source_length = static_cast<int>(d.source.capacity);
  const int n = ::recvfrom(static_cast<SOCKET>(socket), reinterpret_cast<char*>(d.buffer.data()),
                           static_cast<int>(d.buffer.size()), 0, static_cast<sockaddr*>(d.source.data), &source_length);
  if (n == SOCKET_ERROR) {
    const int error = ::WSAGetLastError();
    if (error == WSAEWOULDBLOCK) return 0;
    // WSAEMSGSIZE means the datagram was larger than the buffer. Winsock filled the buffer and
    // dropped the rest, so a 1500-byte datagram into a 1024-byte buffer gives length 1024 and cut
    // set.
    if (error != WSAEMSGSIZE) return support::fail(win32::windows_error(static_cast<DWORD>(error)));
    d.length = d.buffer.size();
    d.cut = true;
  } else {
    d.length = static_cast<std::size_t>(n);
    d.cut = false;
  }
  d.source.length = static_cast<std::size_t>(source_length);
  // Only the first element is filled; the rest of the span is left as it was.
  return 1;
}

support::Result<std::size_t> send_datagrams(std::intptr_t socket, std::span<const OutgoingDatagram> datagrams) {
  if (datagrams.empty()) return 0;
  const OutgoingDatagram& d = datagrams.front();
  const int n = ::sendto(static_cast<SOCKET>(socket), reinterpret_cast<const char*>(d.payload.data()),
                         static_cast<int>(d.payload.size()), 0, static_cast<const sockaddr*>(d.destination),
                         static_cast<int>(d.destination_length));
  if (n == SOCKET_ERROR) {
    const int error = ::WSAGetLastError();
    // Nothing was sent, so the caller may try the same datagram again.
    if (error == WSAEWOULDBLOCK) return 0;
    return support::fail(win32::windows_error(static_cast<DWORD>(error)));
  }
  // A UDP datagram goes whole or not at all, so success counts exactly one.
  return 1;
}

}  // namespace nudgelet::platform
