#include "platform/linux/kernel_ipv4_addresses.hpp"

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "platform/linux/file_descriptor.hpp"

namespace nudgelet::platform::linux_backend {

namespace {

using support::Error;
using support::fail;

constexpr std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// Netlink records need not be aligned for this program's types: each is copied out.
template <class T>
T read_at(std::span<const std::byte> bytes, std::size_t offset) {
  T out;
  std::memcpy(&out, bytes.data() + offset, sizeof out);
  return out;
}

Error malformed() { return Error::other("malformed address list from the kernel"); }

// The errno that the kernel reports as `reported` (negated), or EPROTO for a code that is none.
constexpr int reported_errno(int reported) { return reported < 0 && reported > -4096 ? -reported : EPROTO; }

support::Result<Ipv4> ipv4_in(std::span<const std::byte> value) {
  Ipv4 out;
  if (value.size() != out.octets.size()) return fail(malformed());
  std::memcpy(out.octets.data(), value.data(), out.octets.size());  // network order
  return out;
}

// One RTM_NEWADDR message: an ifaddrmsg, then its attributes. None for another family.
support::Result<std::optional<KernelIpv4Address>> read_address(std::span<const std::byte> payload) {
  if (payload.size() < sizeof(ifaddrmsg)) return fail(malformed());
  const auto message = read_at<ifaddrmsg>(payload, 0);
  if (message.ifa_family != AF_INET) return std::nullopt;
  if (message.ifa_prefixlen > 32) return fail(malformed());
  KernelIpv4Address out{.label = {}, .address = {}, .prefix_length = message.ifa_prefixlen, .broadcast = {}};
  std::optional<Ipv4> local;
  std::optional<Ipv4> peer;
  for (std::size_t offset = align4(sizeof(ifaddrmsg)); offset < payload.size();) {
    if (payload.size() - offset < sizeof(rtattr)) return fail(malformed());
    const auto attribute = read_at<rtattr>(payload, offset);
    if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > payload.size() - offset) return fail(malformed());
    const auto value = payload.subspan(offset + sizeof(rtattr), attribute.rta_len - sizeof(rtattr));
    offset += std::min(align4(attribute.rta_len), payload.size() - offset);
    switch (attribute.rta_type) {
      case IFA_LOCAL:
      case IFA_ADDRESS:
      case IFA_BROADCAST: {
        auto address = ipv4_in(value);
        if (!address) return fail(address.error());
        if (attribute.rta_type == IFA_LOCAL) {
          local = *address;
        } else if (attribute.rta_type == IFA_ADDRESS) {
          peer = *address;
        } else {
          out.broadcast = *address;
        }
        break;
      }
      case IFA_LABEL: {
        const auto* text = reinterpret_cast<const char*>(value.data());
        out.label.assign(text, strnlen(text, value.size()));
        break;
      }
      default: break;
    }
  }
  // On a point-to-point link IFA_ADDRESS is the peer's and IFA_LOCAL this host's; otherwise both are this host's.
  if (!local && !peer) return fail(malformed());
  out.address = local ? *local : *peer;
  return out;
}

}  // namespace

support::Result<bool> read_address_batch(std::span<const std::byte> batch, std::uint32_t sequence,
                                         std::vector<KernelIpv4Address>& out) {
  constexpr std::size_t header_size = align4(sizeof(nlmsghdr));
  for (std::size_t offset = 0; offset < batch.size();) {
    if (batch.size() - offset < sizeof(nlmsghdr)) return fail(malformed());
    const auto header = read_at<nlmsghdr>(batch, offset);
    if (header.nlmsg_len < header_size || header.nlmsg_len > batch.size() - offset) return fail(malformed());
    const auto payload = batch.subspan(offset + header_size, header.nlmsg_len - header_size);
    offset += std::min(align4(header.nlmsg_len), batch.size() - offset);
    if (header.nlmsg_seq != sequence) continue;  // not part of this dump
    // A dump that addresses changed under is not a consistent picture; a fresh one may well be.
    if ((header.nlmsg_flags & NLM_F_DUMP_INTR) != 0) {
      return fail(Error::custom(support::ErrorKind::Interrupted, "the address list changed while read"));
    }
    switch (header.nlmsg_type) {
      case NLMSG_DONE: {
        // The dump's outcome: 0 when it is complete, a negative errno when it failed part-way
        // (and what came before is only part of the list); anything else is a protocol fault.
        // Only an end without an outcome at all is taken as complete, as it always was.
        if (payload.size() < sizeof(int)) return true;
        const int outcome = read_at<int>(payload, 0);
        if (outcome == 0) return true;
        return fail(Error::from_errno(reported_errno(outcome)));
      }
      case NLMSG_ERROR: {
        // A negative errno; anything else (or none) is a protocol fault.
        const int error = payload.size() >= sizeof(nlmsgerr) ? read_at<nlmsgerr>(payload, 0).error : 0;
        return fail(Error::from_errno(reported_errno(error)));
      }
      case RTM_NEWADDR: {
        auto address = read_address(payload);
        if (!address) return fail(address.error());
        if (*address) out.push_back(std::move(**address));
        break;
      }
      default: break;
    }
  }
  return false;
}

support::Result<std::vector<KernelIpv4Address>> retry_interrupted_dump(
    const std::function<support::Result<std::vector<KernelIpv4Address>>()>& dump) {
  for (int attempt = 1;; ++attempt) {
    auto addresses = dump();
    if (addresses || addresses.error().kind() != support::ErrorKind::Interrupted || attempt == dump_attempts) {
      return addresses;
    }
  }
}

namespace {

// One dump over a socket of its own.
support::Result<std::vector<KernelIpv4Address>> dump_ipv4_addresses() {
  FileDescriptor socket_fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (socket_fd.get() < 0) return fail(Error::from_errno(errno));
  // The kernel answers at once; the bound only keeps a caller from waiting for ever.
  const timeval patience{.tv_sec = 2, .tv_usec = 0};
  if (::setsockopt(socket_fd.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience) != 0) {
    return fail(Error::from_errno(errno));
  }

  constexpr std::uint32_t sequence = 1;  // one dump per socket
  struct {
    nlmsghdr header;
    ifaddrmsg body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETADDR;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = sequence;
  request.body.ifa_family = AF_INET;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(socket_fd.get(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return fail(Error::from_errno(errno));
  }

  std::vector<std::byte> buffer(64 * 1024);  // more than the kernel puts in one batch
  std::vector<KernelIpv4Address> addresses;
  for (;;) {
    sockaddr_nl sender{};
    iovec part{.iov_base = buffer.data(), .iov_len = buffer.size()};
    msghdr message{};
    message.msg_name = &sender;
    message.msg_namelen = sizeof sender;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    const ssize_t received = ::recvmsg(socket_fd.get(), &message, 0);
    if (received < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    if ((message.msg_flags & MSG_TRUNC) != 0) return fail(Error::other("address list batch too long"));
    if (sender.nl_pid != 0) continue;  // only the kernel speaks for the kernel
    auto done = read_address_batch(std::span(buffer.data(), static_cast<std::size_t>(received)), sequence, addresses);
    if (!done) return fail(done.error());
    if (*done) return addresses;
  }
}

}  // namespace

support::Result<std::vector<KernelIpv4Address>> kernel_ipv4_addresses() {
  return retry_interrupted_dump(dump_ipv4_addresses);
}

}  // namespace nudgelet::platform::linux_backend
