#include "platform/os_sockets.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/win32/os_win_error.hpp"

namespace nudgelet::platform {

support::Error socket_error(int code) { return win32::windows_error(static_cast<DWORD>(code)); }

support::Status allow_rebinding_listener(std::intptr_t) { return {}; }

bool share_listening_port(std::intptr_t) { return false; }

// Winsock has no query of the send queue.
std::optional<std::size_t> unacknowledged_bytes(std::intptr_t) { return std::nullopt; }

bool listening_ports_can_be_shared() { return false; }

AcceptFailure classify_accept_failure(int code) {
  switch (code) {
    // The connection was reset or aborted before it was taken (AcceptEx reports the reset as
    // ERROR_NETNAME_DELETED).
    case WSAECONNABORTED:
    case WSAECONNRESET:
    case WSAECONNREFUSED:
    case WSAENETRESET:
    case ERROR_NETNAME_DELETED:
    case ERROR_CONNECTION_ABORTED:
    case ERROR_CONNECTION_REFUSED:
    case ERROR_PORT_UNREACHABLE:
      return AcceptFailure::Connection;
    // Not a listening socket (any more): closed from outside, or never one.
    case WSAEINVAL:
    case WSAENOTSOCK:
    case WSAEBADF:
    case WSAEOPNOTSUPP:
    case WSAEFAULT:
    case ERROR_INVALID_HANDLE:
      return AcceptFailure::ListenerDead;
    default:  // WSAEMFILE, WSAENOBUFS, ERROR_NOT_ENOUGH_MEMORY, ERROR_OUTOFMEMORY and the like
      return AcceptFailure::Transient;
  }
}

support::Result<std::vector<std::string>> lookup_host(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) return support::fail(support::Error::other(gai_strerror(rc)));
  std::vector<std::string> addresses;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[NI_MAXHOST];
    if (::getnameinfo(a->ai_addr, static_cast<socklen_t>(a->ai_addrlen), text, sizeof text, nullptr, 0,
                      NI_NUMERICHOST) == 0)
      addresses.emplace_back(text);
  }
  ::freeaddrinfo(found);
  return addresses;
}

}  // namespace nudgelet::platform
