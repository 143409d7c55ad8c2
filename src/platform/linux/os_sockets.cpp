#include "platform/os_sockets.hpp"

#include <linux/sockios.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>

namespace nudgelet::platform {

support::Error socket_error(int code) { return support::Error::from_errno(code); }

support::Status allow_rebinding_listener(std::intptr_t native) {
  const int on = 1;
  if (::setsockopt(static_cast<int>(native), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    return support::fail(support::Error::from_errno(errno));
  return {};
}

bool share_listening_port(std::intptr_t native) {
  const int on = 1;
  return ::setsockopt(static_cast<int>(native), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0;
}

bool listening_ports_can_be_shared() { return true; }

std::optional<std::size_t> unacknowledged_bytes(std::intptr_t native) {
  int queued = 0;
  if (::ioctl(static_cast<int>(native), SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
  return static_cast<std::size_t>(queued);
}

AcceptFailure classify_accept_failure(int code) {
  switch (code) {
    // The errors of a connection still pending that Linux passes on through accept (accept(2)).
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EPERM:  // refused by a firewall rule
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return AcceptFailure::Connection;
    // Not a listening socket (any more): shut down or closed from outside, or never one.
    case EINVAL:
    case EBADF:
    case ENOTSOCK:
    case EFAULT:
      return AcceptFailure::ListenerDead;
    default:  // EMFILE, ENFILE, ENOMEM, ENOBUFS and what else may pass
      return AcceptFailure::Transient;
  }
}

support::Result<std::vector<std::string>> lookup_host(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return support::fail(support::Error::from_errno(errno));
    return support::fail(support::Error::other(gai_strerror(rc)));
  }
  std::vector<std::string> addresses;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[NI_MAXHOST];
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0)
      addresses.emplace_back(text);
  }
  ::freeaddrinfo(found);
  return addresses;
}

}  // namespace nudgelet::platform
