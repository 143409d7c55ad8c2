/*
 * Moves batches of datagrams with one non-blocking recvmmsg or sendmmsg call each. Each function
 * builds one iovec and one mmsghdr per caller entry on the stack, up to 64. These point straight
 * at the caller's buffers and addresses, and the call is retried while a signal interrupts it. A
 * socket with nothing to read or no room to send gives a count of zero rather than an error. The
 * count says how many leading entries were filled or sent.
 */
#include "platform/os_datagrams.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace nudgelet::platform {

namespace {

// The most datagrams one call takes or gives; a longer span is served in part.
constexpr std::size_t most_per_call = 64;

bool nothing_to_do(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

support::Result<std::size_t> receive_datagrams(std::intptr_t socket, std::span<IncomingDatagram> datagrams) {
  // A span of 100 gets only its first 64 entries handled; the caller must call again for the rest.
  const std::size_t count = std::min(datagrams.size(), most_per_call);
  std::array<iovec, most_per_call> parts{};
  std::array<mmsghdr, most_per_call> messages{};
  for (std::size_t i = 0; i < count; ++i) {
    parts[i] = {datagrams[i].buffer.data(), datagrams[i].buffer.size()};
    msghdr& header = messages[i].msg_hdr;
    header.msg_name = datagrams[i].source.data;
    // The capacity goes in, and the kernel writes the address's real length back into msg_namelen,
    // which is copied out after the call.
    header.msg_namelen = static_cast<socklen_t>(datagrams[i].source.capacity);
    header.msg_iov = &parts[i];
    header.msg_iovlen = 1;
  }
  int received;
  do {
    received = ::recvmmsg(static_cast<int>(socket), messages.data(), static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
  } while (received < 0 && errno == EINTR);
  if (received < 0) {
    if (nothing_to_do(errno)) return 0;
    return support::fail(support::Error::from_errno(errno));
  }
  for (std::size_t i = 0; i < static_cast<std::size_t>(received); ++i) {
    datagrams[i].length = messages[i].msg_len;
    // MSG_TRUNC means the datagram was longer than its buffer; length is then what was copied, and
    // the rest is lost.
    datagrams[i].cut = (messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
    datagrams[i].source.length = messages[i].msg_hdr.msg_namelen;
  }
  return static_cast<std::size_t>(received);
}

support::Result<std::size_t> send_datagrams(std::intptr_t socket, std::span<const OutgoingDatagram> datagrams) {
  const std::size_t count = std::min(datagrams.size(), most_per_call);
  std::array<iovec, most_per_call> parts{};
  std::array<mmsghdr, most_per_call> messages{};
  for (std::size_t i = 0; i < count; ++i) {
    // sendmmsg only reads the payload; iovec has no const form.
    parts[i] = {const_cast<unsigned char*>(datagrams[i].payload.data()), datagrams[i].payload.size()};
    msghdr& header = messages[i].msg_hdr;
    // Nor does the address: sendmmsg reads it only.
    header.msg_name = const_cast<void*>(datagrams[i].destination);
    header.msg_namelen = static_cast<socklen_t>(datagrams[i].destination_length);
    header.msg_iov = &parts[i];
    header.msg_iovlen = 1;
  }
  int sent;
  do {
    sent = ::sendmmsg(static_cast<int>(socket), messages.data(), static_cast<unsigned>(count), MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    if (nothing_to_do(errno)) return 0;
    return support::fail(support::Error::from_errno(errno));
  }
  // sendmmsg sends in order and reports how many went. A count below the number asked means the
  // later entries were not sent.
  return static_cast<std::size_t>(sent);
}

}  // namespace nudgelet::platform
