#include "service/discovery.hpp"

#include <array>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/version.hpp"
#include "control/network.hpp"
#include "platform/os_datagrams.hpp"
#include "platform/os_handles.hpp"
#include "service/os_error.hpp"
#include "service/throttled_log.hpp"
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

// Datagrams taken from the socket in one call, and replies given to it in one.
constexpr std::size_t batch_size = 32;

// One byte more than a probe may hold, so that a datagram longer than a probe is told from one
// that fits, also where the system hands it over cut to the buffer without an error.
using ReceiveBuffer = std::array<unsigned char, discovery_buffer_size + 1>;

// The datagrams of one receive and the replies to them; the buffers are zeroed once and reused.
struct Batch {
  std::vector<ReceiveBuffer> buffers = std::vector<ReceiveBuffer>(batch_size);
  std::array<udp::endpoint, batch_size> sources;
  std::array<platform::IncomingDatagram, batch_size> received;
  std::size_t count = 0;

  std::vector<std::string> replies;
  std::array<udp::endpoint, batch_size> peers;
  std::array<platform::OutgoingDatagram, batch_size> outgoing;

  Batch() { replies.reserve(batch_size); }

  std::string_view text(std::size_t i) const {
    return {reinterpret_cast<const char*>(buffers[i].data()), received[i].length};
  }
};

// The datagrams queued on the socket, waiting for one when none is. A datagram longer than a
// probe may be stays in the batch, marked cut: its failed receive is told in its turn.
asio::awaitable<support::Status> receive(udp::socket& socket, Batch& batch, bool& stop) {
  for (std::size_t i = 0; i < batch_size; ++i) {
    batch.received[i] = {batch.buffers[i], 0, false, {batch.sources[i].data(), batch.sources[i].capacity(), 0}};
  }
  for (;;) {
    auto taken = platform::receive_datagrams(static_cast<std::intptr_t>(socket.native_handle()), batch.received);
    if (!taken) co_return support::fail(taken.error());
    if (*taken > 0) {
      batch.count = *taken;
      for (std::size_t i = 0; i < batch.count; ++i) batch.sources[i].resize(batch.received[i].source.length);
      co_return support::Status{};
    }
    // A stop that came while no wait was pending would not end the wait below.
    if (co_await cancelled()) {
      stop = true;
      co_return support::Status{};
    }
    auto [ec] = co_await socket.async_wait(udp::socket::wait_read, use_tuple);
    if (ec) {
      if (ec == asio::error::operation_aborted && co_await cancelled()) stop = true;
      co_return support::fail(os_error(ec));
    }
  }
}

std::string peer_text(const udp::endpoint& endpoint) {
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

// The batch's replies, in order, waiting only while the socket's buffer is full. A reply that
// cannot be sent is logged with its peer, and the next one goes on.
asio::awaitable<void> send_replies(udp::socket& socket, Batch& batch, bool& stop) {
  const std::size_t count = batch.replies.size();
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& reply = batch.replies[i];
    batch.outgoing[i] = {std::span(reinterpret_cast<const unsigned char*>(reply.data()), reply.size()),
                         batch.peers[i].data(), batch.peers[i].size()};
  }
  std::size_t next = 0;
  while (next < count) {
    auto sent = platform::send_datagrams(static_cast<std::intptr_t>(socket.native_handle()),
                                         std::span(batch.outgoing).subspan(next, count - next));
    if (sent && *sent > 0) {
      next += *sent;
      continue;
    }
    auto error = sent ? support::Error::other("") : sent.error();
    if (sent) {  // the socket's buffer is full
      auto [ec] = co_await socket.async_wait(udp::socket::wait_write, use_tuple);
      if (!ec) continue;
      if (ec == asio::error::operation_aborted && co_await cancelled()) {
        stop = true;
        co_return;
      }
      error = os_error(ec);
    }
    support::log::warn(log_target, "failed to send discovery response",
                       {{"error", error}, {"peer", peer_text(batch.peers[next])}});
    ++next;
  }
}

// The warning for a failed receive, of either kind (the call failed, or the datagram was longer
// than a probe): written at most once per interval with the count since, so that a sender cannot
// fill the log. The error text is made only for the occurrence a line tells of.
ThrottledLog<support::Error> receive_warning(const asio::any_io_executor& loop, const DiscoveryOptions& options) {
  return {loop, options.receive_warning_interval,
          [](const support::Error& error, std::size_t count) {
            support::log::warn(log_target, "failed to receive discovery packet", {{"error", error}, {"failed", count}});
          },
          options.clock};
}

// What a reply takes from the configuration, read under its lock for each datagram.
struct ReplySettings {
  std::string device_name;
  std::uint16_t api_port = 0;
  std::uint16_t tls_port = 0;
};

enum class Probe { answered, dropped, config_unavailable };

// Whether `probe` (the datagram's trimmed text) is answered under the configuration as it is now,
// and with what. Only the values the reply carries are copied, not the whole configuration.
Probe read_reply_settings(const state::SharedConfig& config, std::string_view probe, ReplySettings& settings) {
  const auto current = config.lock();
  if (current.poisoned()) return Probe::config_unavailable;
  if (!state::discovery_enabled(*current) || probe != current->discovery_message) return Probe::dropped;
  settings.device_name = current->device_name;
  settings.api_port = state::parse_api_port(*current);
  settings.tls_port = current->tls_port;
  return Probe::answered;
}

DiscoveryReply build_reply(const platform::NetworkAdapters& network, ReplySettings settings,
                           const std::string& fingerprint) {
  DiscoveryReply reply;
  reply.device_name = std::move(settings.device_name);
  if (auto details = control::primary_interface_details(network)) {
    reply.local_ip = std::move(details->local_ip);
    reply.mac_address = std::move(details->mac_address);
  } else if (auto address = control::detect_lan_ipv4(network)) {
    reply.local_ip = std::move(*address);
  } else {
    reply.local_ip = "127.0.0.1";
  }
  reply.api_port = settings.api_port;
  reply.tls_port = settings.tls_port;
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
                                              state::SharedConfig config, DiscoveryOptions options) {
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
  // Datagrams are taken and replies given without waiting; the socket is waited on only when it
  // has none queued, or its buffer is full.
  socket.non_blocking(true, ec);

  Batch batch;
  // Destroyed as the responder ends, writing what it still holds.
  ThrottledLog<support::Error> receive_failures = receive_warning(co_await asio::this_coro::executor, options);
  for (;;) {
    bool stop = false;
    auto received = co_await receive(socket, batch, stop);
    if (stop) co_return;
    if (!received) {
      receive_failures.occurred([&] { return received.error(); });
      continue;
    }
    batch.replies.clear();
    for (std::size_t i = 0; i < batch.count; ++i) {
      if (batch.received[i].cut || batch.received[i].length > discovery_buffer_size) {
        receive_failures.occurred([] { return os_error(asio::error::message_size); });
        continue;
      }
      const std::string text = support::utf8_lossy(batch.text(i));
      ReplySettings settings;
      const Probe probe = read_reply_settings(config, support::trim_white_space(text), settings);
      if (probe == Probe::config_unavailable) {
        support::log::warn(log_target, "failed to access config during discovery request");
        continue;
      }
      if (probe == Probe::dropped) continue;

      auto reply = serialize_discovery_reply(build_reply(network, std::move(settings), fingerprint));
      if (!reply) {
        support::log::warn(log_target, "failed to serialize discovery response", {{"error", reply.error()}});
        continue;
      }
      batch.peers[batch.replies.size()] = batch.sources[i];
      batch.replies.push_back(std::move(*reply));
    }
    co_await send_replies(socket, batch, stop);
    if (stop) co_return;
    // A full batch means more may be queued: a steady stream must not keep the worker (and a
    // stop) waiting for ever, so other work runs between batches.
    if (batch.count == batch_size) {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      if (co_await cancelled()) co_return;
    }
  }
}

}  // namespace nudgelet::service
