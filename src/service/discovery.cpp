#include "service/discovery.hpp"

#include <array>
#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#ifndef _WIN32
#include <sys/socket.h>
#endif

#include "api/version.hpp"
#include "control/network.hpp"
#include "platform/os_handles.hpp"
#include "service/os_error.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace nudgelet::service {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using boost::system::error_code;

namespace {

constexpr std::string_view log_target = "nudgelet_companion::discovery";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<bool> cancelled() {
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

struct Datagram {
  std::size_t length = 0;
  udp::endpoint source;
};

// One byte more than a probe may hold: a datagram that fills it is too long. Windows' completion
// port hands such a datagram over cut to the buffer, without the error it reports elsewhere.
using ReceiveBuffer = std::array<unsigned char, discovery_buffer_size + 1>;

// One datagram into `buffer`. A datagram longer than a probe may be is a failed receive, never a
// shortened probe.
asio::awaitable<support::Result<Datagram>> receive(udp::socket& socket, ReceiveBuffer& buffer, bool& stop) {
#ifdef _WIN32
  Datagram d;
  auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), d.source, use_tuple);
  if (ec == asio::error::operation_aborted && co_await cancelled()) stop = true;
  if (ec) co_return support::fail(os_error(ec));
  if (n > discovery_buffer_size) co_return support::fail(os_error(asio::error::message_size));
  d.length = n;
  co_return d;
#else
  // A datagram already queued is taken at once; the socket is waited on only when it is empty,
  // which saves a pass through the scheduler for each datagram of a burst.
  for (;;) {
    Datagram d;
    iovec io{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_name = d.source.data();
    message.msg_namelen = static_cast<socklen_t>(d.source.capacity());
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    const ssize_t n = ::recvmsg(socket.native_handle(), &message, MSG_DONTWAIT);
    if (n < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      if (error != EAGAIN && error != EWOULDBLOCK) co_return support::fail(support::Error::from_errno(error));
      // A stop that came while no wait was pending would not end the wait below.
      if (co_await cancelled()) {
        stop = true;
        co_return support::fail(os_error(asio::error::operation_aborted));
      }
      auto [ec] = co_await socket.async_wait(udp::socket::wait_read, use_tuple);
      if (ec) {
        if (ec == asio::error::operation_aborted && co_await cancelled()) stop = true;
        co_return support::fail(os_error(ec));
      }
      continue;
    }
    if ((message.msg_flags & MSG_TRUNC) || static_cast<std::size_t>(n) > discovery_buffer_size) {
      co_return support::fail(support::Error::from_errno(EMSGSIZE));
    }
    d.source.resize(message.msg_namelen);
    d.length = static_cast<std::size_t>(n);
    co_return d;
  }
#endif
}

std::string peer_text(const udp::endpoint& endpoint) {
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

DiscoveryReply build_reply(const platform::NetworkAdapters& network, const state::AppConfig& config,
                           const std::string& fingerprint) {
  DiscoveryReply reply;
  reply.device_name = config.device_name;
  if (auto details = control::primary_interface_details(network)) {
    reply.local_ip = std::move(details->local_ip);
    reply.mac_address = std::move(details->mac_address);
  } else if (auto address = control::detect_lan_ipv4(network)) {
    reply.local_ip = std::move(*address);
  } else {
    reply.local_ip = "127.0.0.1";
  }
  reply.api_port = state::parse_api_port(config);
  reply.tls_port = config.tls_port;
  reply.fp = fingerprint;
  reply.version = std::string(api::software_version);
  reply.protocol_version = api::protocol_version;
  return reply;
}

}  // namespace

support::Result<std::string> serialize_discovery_reply(const DiscoveryReply& reply) {
  support::json::Writer w(support::json::Writer::Style::Compact);
  w.begin_object();
  w.key("device_name").string(reply.device_name);
  w.key("local_ip").string(reply.local_ip);
  if (reply.mac_address) w.key("mac_address").string(*reply.mac_address);
  w.key("api_port").number(static_cast<std::uint64_t>(reply.api_port));
  w.key("tls_port").number(static_cast<std::uint64_t>(reply.tls_port));
  w.key("fp").string(reply.fp);
  w.key("version").string(reply.version);
  w.key("protocol_version").number(static_cast<std::uint64_t>(reply.protocol_version));
  w.end_object();
  return std::move(w).text();
}

asio::awaitable<void> run_discovery_responder(const platform::NetworkAdapters& network, std::string fingerprint,
                                              state::SharedConfig config) {
  const auto start = config.snapshot();
  if (!start) {
    support::log::error(log_target, "failed to access config before starting discovery responder");
    co_return;
  }
  const std::uint16_t port = start->discovery_port;
  udp::socket socket(co_await asio::this_coro::executor);
  error_code ec;
  socket.open(udp::v4(), ec);
  support::Status bound = ec ? support::fail(os_error(ec)) : platform::keep_from_child_programs(socket.native_handle());
  if (bound) {
    socket.bind(udp::endpoint(asio::ip::address_v4::any(), port), ec);
    if (ec) bound = support::fail(os_error(ec));
  }
  if (!bound) {
    support::log::error(log_target, "failed to bind discovery socket", {{"error", bound.error()}, {"port", port}});
    co_return;
  }
  // Replies are sent at once when the socket takes them (it nearly always does), and waited for
  // only when its buffer is full.
  socket.non_blocking(true, ec);

  ReceiveBuffer buffer{};
  // Datagrams are taken without waiting while they queue up, so a steady stream must not keep
  // the worker (and a stop) waiting for ever: every so many, the task lets other work run.
  constexpr unsigned datagrams_between_pauses = 64;
  unsigned since_pause = 0;
  for (;;) {
    if (++since_pause > datagrams_between_pauses) {
      since_pause = 0;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      if (co_await cancelled()) co_return;
    }
    bool stop = false;
    auto datagram = co_await receive(socket, buffer, stop);
    if (stop) co_return;
    if (!datagram) {
      support::log::warn(log_target, "failed to receive discovery packet", {{"error", datagram.error()}});
      continue;
    }
    const auto current = config.snapshot();
    if (!current) {
      support::log::warn(log_target, "failed to access config during discovery request");
      continue;
    }
    if (!state::discovery_enabled(*current)) continue;
    const std::string text =
        support::utf8_lossy(std::string_view(reinterpret_cast<const char*>(buffer.data()), datagram->length));
    if (support::trim_white_space(text) != current->discovery_message) continue;

    auto reply = serialize_discovery_reply(build_reply(network, *current, fingerprint));
    if (!reply) {
      support::log::warn(log_target, "failed to serialize discovery response", {{"error", reply.error()}});
      continue;
    }
    error_code send_ec;
    socket.send_to(asio::buffer(*reply), datagram->source, 0, send_ec);
    if (send_ec == asio::error::would_block || send_ec == asio::error::try_again) {
      auto [async_ec, sent] = co_await socket.async_send_to(asio::buffer(*reply), datagram->source, use_tuple);
      send_ec = async_ec;
    }
    if (send_ec) {
      if (send_ec == asio::error::operation_aborted && co_await cancelled()) co_return;
      support::log::warn(log_target, "failed to send discovery response",
                         {{"error", os_error(send_ec)}, {"peer", peer_text(datagram->source)}});
    }
  }
}

}  // namespace nudgelet::service
