#include "service/connection.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <limits>
#include <tuple>
#include <type_traits>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "platform/os_sockets.hpp"
#include "service/http1.hpp"
#include "service/http2.hpp"

namespace nudgelet::service {

namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

constexpr SteadyTime never = SteadyTime::max();
constexpr std::string_view http2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t read_chunk = 16 * 1024;
// The room of a read that waits for a request to begin: the start of most requests fits, and
// the parsers ask for the rest.
constexpr std::size_t idle_read_room = 512;
// How often a closing connection looks at how much of what it sent the peer has taken.
constexpr auto drain_look_interval = std::chrono::milliseconds(50);

// Waiting for input with no room held (see Connection::read_some): the socket's readiness, or a
// TLS stream's own wait where it has one (the descriptor stream; Asio's stream has none).
template <class Stream>
constexpr bool waits_for_input =
    std::is_same_v<Stream, Socket> || requires(Stream& s) { s.async_wait_for_input(use_task_tuple); };

template <class Stream, class Token>
auto async_wait_for_input(Stream& stream, Token&& token) {
  if constexpr (std::is_same_v<Stream, Socket>)
    return stream.async_wait(Socket::wait_read, std::forward<Token>(token));
  else
    return stream.async_wait_for_input(std::forward<Token>(token));
}

// What read_some does, as one operation rather than a coroutine (whose frame an idle connection
// would hold): the wait for input if asked, then a read into `room` of the buffer, committed.
template <class Stream>
struct BufferedRead {
  Stream& stream;
  boost::beast::flat_buffer& buffer;
  std::size_t room;
  bool wait_first;
  enum class Step { starting, waited, reading } step = Step::starting;

  template <class Self>
  void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
    switch (step) {
      case Step::starting:
        if constexpr (waits_for_input<Stream>) {
          if (wait_first) {
            step = Step::waited;
            async_wait_for_input(stream, std::move(self));
            return;
          }
        }
        [[fallthrough]];
      case Step::waited: {
        if (ec) return self.complete(ec);
        step = Step::reading;
        asio::mutable_buffer into;
        try {
          into = buffer.prepare(room);
        } catch (...) {
          return self.complete(asio::error::no_buffer_space);
        }
        stream.async_read_some(into, std::move(self));
        return;
      }
      case Step::reading:
        if (!ec) buffer.commit(n);
        return self.complete(ec);
    }
  }
};

// Whether a TLS stream can send its close_notify without waiting for the peer's (the descriptor
// stream can, Asio's cannot).
template <class Stream>
constexpr bool sends_close_notify_alone = requires(Stream& s) { s.async_send_close_notify(use_task_tuple); };

// Sends close_notify alone where the stream can. A template, so that where it cannot (Windows) the
// call is not compiled: the close that needs it is a specialization, in which `if constexpr`
// would still compile both branches.
template <class Stream>
auto send_close_notify(Stream& stream) {
  if constexpr (sends_close_notify_alone<Stream>)
    return stream.async_send_close_notify(use_task_tuple);
  else
    return stream.async_shutdown(use_task_tuple);
}

// Where a TLS close stands once our close_notify is out while the peer may still be sending.
enum class PeerSide {
  ended,       // its close_notify came, or its end of the stream, or the connection failed
  readable,    // still sending; the session reads on
  unreadable,  // still sending; the session can read no more, so what comes is dropped undecrypted
};

// Sends our close_notify for a close that then waits for the peer's. The descriptor stream sends
// it alone, and the library reads on after it as before: the peer's data, and eof at its
// close_notify (a key update the peer asks for then is not answered: OpenSSL sends nothing after
// close_notify). Asio's stream sends it only as part of a wait for the peer's, which ends at the
// peer's first record of data (OpenSSL's "application data after close notify") with the session
// failed for reading.
template <class Stream>
Task<PeerSide> send_close_notify_while_peer_sends(Stream& stream) {
  if constexpr (sends_close_notify_alone<Stream>) {
    auto [ec] = co_await stream.async_send_close_notify_then_read(use_task_tuple);
    co_return ec ? PeerSide::ended : PeerSide::readable;
  } else {
    auto [ec] = co_await stream.async_shutdown(use_task_tuple);
    const bool ended = !ec || ec == asio::error::eof || ec == ssl::error::stream_truncated;
    co_return ended ? PeerSide::ended : PeerSide::unreadable;
  }
}

SteadyTime after(support::Duration limit) {
  return std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
}

}  // namespace

api::PeerAddress peer_address_of(const tcp::endpoint& remote) {
  asio::ip::address ip = remote.address();
  if (ip.is_v6()) {
    asio::ip::address_v6 without_zone = ip.to_v6();
    without_zone.scope_id(0);
    ip = without_zone;
  }
  return api::PeerAddress{ip.to_string(), remote.port()};
}

// --- ConnectionSet -----------------------------------------------------------------------------

bool ConnectionSet::add(ConnectionBase* connection) {
  if (stopping_) return false;
  live_.insert(connection);
  return true;
}

void ConnectionSet::remove(ConnectionBase* connection) {
  live_.erase(connection);
  report_if_drained();
}

void ConnectionSet::stop_all() {
  stopping_ = true;
  const std::vector<ConnectionBase*> open(live_.begin(), live_.end());
  for (ConnectionBase* c : open) c->request_stop();
  report_if_drained();
}

void ConnectionSet::close_all() {
  const std::vector<ConnectionBase*> open(live_.begin(), live_.end());
  for (ConnectionBase* c : open) c->close_now();
}

void ConnectionSet::report_if_drained() {
  if (!stopping_ || drained_ || !live_.empty()) return;
  drained_ = true;
  if (on_drained_) on_drained_();
}

// --- the transport, by stream type -------------------------------------------------------------

namespace {

// Where a test makes the stream's construction fail (as a TLS session the library cannot make
// does); nothing in the product.
void inject_stream_fault(const ListenerContext& context) {
  if (context.options.faults) [[unlikely]] {
    if (context.options.faults->making_stream) context.options.faults->making_stream();
  }
}

}  // namespace

template <>
Socket Connection<Socket>::make_stream(Socket socket, const ListenerContext& context) {
  inject_stream_fault(context);
  return socket;
}

template <>
TlsStream Connection<TlsStream>::make_stream(Socket socket, const ListenerContext& context) {
  inject_stream_fault(context);
  return TlsStream(std::move(socket), *context.tls);
}

template <>
Socket& Connection<Socket>::socket() {
  return stream_;
}

template <>
Socket& Connection<TlsStream>::socket() {
  return stream_.next_layer();
}

template <>
Task<bool> Connection<Socket>::open_stream(std::string_view&) {
  co_return true;
}

template <>
Task<bool> Connection<TlsStream>::open_stream(std::string_view& protocol) {
  arm_read(options().tls_handshake_timeout);
  auto [ec] = co_await stream_.async_handshake(ssl::stream_base::server, use_task_tuple);
  disarm_read();
  if (ec || closed_) co_return false;
  const unsigned char* selected = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(stream_.native_handle(), &selected, &length);
  if (selected) protocol = std::string_view(reinterpret_cast<const char*>(selected), length);
  co_return true;
}

template <>
Task<> Connection<Socket>::close_stream(PeerInput) {
  begin_drain();
  error_code ec;
  stream_.shutdown(tcp::socket::shutdown_send, ec);
  sending_ended_ = true;
  co_await drop_socket_input();
}

template <>
Task<> Connection<TlsStream>::close_stream(PeerInput input) {
  // With nothing more to come, and where the stream can, the connection ends as soon as our
  // close_notify is out, within the write limit: waiting for the peer's (which TLS does not
  // require) would cost one more wait on the loop and read per connection, and the earlier
  // deadline of a lingering read one more move of the timer. A peer that does not read holds the
  // connection no longer than it could with a reply.
  if (input == PeerInput::none && sends_close_notify_alone<TlsStream>) {
    arm_write(options().write_timeout);
    co_await send_close_notify(stream_);
    co_return;
  }
  // Otherwise our close_notify, the end of our side of the TCP stream, and what the peer still
  // sends read and dropped until the peer has everything (see begin_drain), its close_notify or
  // its end of the stream, or an error: closing the socket on input still coming would reset the
  // connection, and the kernel would throw away the replies it still holds for the peer.
  begin_drain();
  const PeerSide peer = co_await send_close_notify_while_peer_sends(stream_);
  if (peer == PeerSide::ended || closed_) co_return;
  error_code ignored;
  socket().shutdown(tcp::socket::shutdown_send, ignored);
  sending_ended_ = true;
  if (peer == PeerSide::readable) {
    for (;;) {
      auto [read_ec, n] = co_await stream_.async_read_some(buffer_.prepare(read_chunk), use_task_tuple);
      if (closed_ || read_ec == asio::error::eof || read_ec == ssl::error::stream_truncated) co_return;
      // A record the session could not read: the rest is dropped undecrypted.
      if (read_ec) break;
      peer_sent_while_closing();
    }
  }
  co_await drop_socket_input();
}

template <class Stream>
Task<> Connection<Stream>::drop_socket_input() {
  std::array<char, 4096> sink{};
  for (;;) {
    auto [read_ec, n] = co_await socket().async_read_some(asio::buffer(sink), use_task_tuple);
    if (read_ec || closed_) break;
    peer_sent_while_closing();
  }
}

// --- the transport -----------------------------------------------------------------------------

template <class Stream>
Connection<Stream>::Connection(Socket socket, const tcp::endpoint& remote, std::shared_ptr<const ListenerContext> context,
                               std::shared_ptr<ConnectionSet> set, ConnectionSlot slot)
    : context_(std::move(context)),
      set_(std::move(set)),
      slot_(std::move(slot)),
      stream_(make_stream(std::move(socket), *context_)),
      timer_(this->socket().get_executor()),
      read_deadline_(never),
      write_deadline_(never),
      peer_(peer_address_of(remote)) {
  error_code ec;
  this->socket().set_option(tcp::no_delay(true), ec);
}

template <class Stream>
Task<> Connection<Stream>::run() {
  const auto keep = this->shared_from_this();
  // However the connection ends, by an exception too (which its spawner drops), it is closed and
  // leaves its set. One frame for the whole connection: thousands of them idle at a time.
  struct Finish {
    Connection& connection;
    ~Finish() {
      try {
        connection.close_now();
        connection.set_->remove(&connection);
      } catch (...) {  // as an exception from the run would be: dropped
      }
    }
  } const finish{*this};
  co_await asio::this_coro::throw_if_cancelled(false);
  std::string_view protocol;
  opening_ = true;
  const bool opened = co_await open_stream(protocol);
  opening_ = false;
  if (!opened) co_return;
  if (stop_requested_) {
    co_await close_gracefully(PeerInput::none);
    co_return;
  }
  if (protocol == "h2") {
    co_await serve_http2(*this);
  } else if (protocol == "http/1.1") {
    co_await serve_http1(*this);
  } else {
    // No protocol agreed: HTTP/2 when the connection preface comes, else HTTP/1.1.
    arm_read(options().header_read_timeout);
    while (buffer_.size() < http2_preface.size()) {
      const std::string_view seen(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      if (http2_preface.substr(0, seen.size()) != seen) break;
      set_interruptible(true);
      const auto [ec] = co_await read_some(true);
      set_interruptible(false);
      if (ec || closed_) {
        if (stop_requested_ && !closed_) {
          co_await asio::this_coro::reset_cancellation_state();
          co_await close_gracefully(PeerInput::none);
        }
        co_return;
      }
    }
    disarm_read();
    const std::string_view seen(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    if (seen.substr(0, http2_preface.size()) == http2_preface)
      co_await serve_http2(*this);
    else
      co_await serve_http1(*this);
  }
}

template <class Stream>
void Connection<Stream>::request_stop() {
  stop_requested_ = true;
  if (opening_) {
    close_now();
  } else if (interruptible_ && buffer_.size() == 0) {
    // Waiting for a request that has not begun: nothing is in progress, so end here.
    wake_reader();
  }
}

template <class Stream>
void Connection<Stream>::wake_reader() {
  if (interruptible_) stop_signal_.emit(asio::cancellation_type::terminal);
}

template <class Stream>
void Connection<Stream>::close_now() {
  if (closed_) return;
  closed_ = true;
  error_code ec;
  socket().close(ec);
  timer_.cancel();
}

// --- deadlines: one timer for both, moved only when a deadline comes earlier than it ---

template <class Stream>
void Connection<Stream>::arm_read(support::Duration limit) {
  read_deadline_ = after(limit);
  watch_deadlines();
}

template <class Stream>
void Connection<Stream>::disarm_read() {
  read_deadline_ = never;
}

template <class Stream>
void Connection<Stream>::arm_write(support::Duration limit) {
  write_deadline_ = after(limit);
  watch_deadlines();
}

template <class Stream>
void Connection<Stream>::disarm_write() {
  write_deadline_ = never;
}

template <class Stream>
void Connection<Stream>::begin_drain() {
  // The whole close within the write limit, as long as a peer has to take a reply; beyond that
  // the listener's grace period bounds it.
  arm_write(options().write_timeout);
  read_deadline_ = after(options().lingering_close);
  if (platform::unacknowledged_bytes(socket().native_handle())) {
    drain_ = Drain::by_send_queue;
    unacknowledged_ = std::numeric_limits<std::size_t>::max();
    next_drain_look_ = after(drain_look_interval);
  } else {
    drain_ = Drain::by_peer_input;
  }
  watch_deadlines();
}

template <class Stream>
void Connection<Stream>::look_at_send_queue() {
  const auto queued = platform::unacknowledged_bytes(socket().native_handle());
  if (!queued) return;
  if (*queued == 0 && sending_ended_) {
    close_now();  // the peer has taken everything, our end of the stream too
    return;
  }
  // The peer takes what it was sent: it gets the no-progress limit anew.
  if (*queued < unacknowledged_) read_deadline_ = after(options().lingering_close);
  unacknowledged_ = *queued;
}

template <class Stream>
void Connection<Stream>::peer_sent_while_closing() {
  // Where the send queue cannot be seen, a peer that goes on sending is taken to go on reading.
  if (drain_ == Drain::by_peer_input) read_deadline_ = after(options().lingering_close);
}

template <class Stream>
void Connection<Stream>::watch_deadlines() {
  const SteadyTime due =
      std::min({read_deadline_, write_deadline_, drain_ == Drain::by_send_queue ? next_drain_look_ : never});
  if (closed_ || due == never) return;
  if (timer_waiting_) {
    // A later deadline is noticed when the timer fires; an earlier one ends the wait, whose
    // handler then waits again.
    if (due < timer_.expiry()) timer_.expires_at(due);
    return;
  }
  timer_.expires_at(due);
  timer_waiting_ = true;
  timer_.async_wait([self = this->shared_from_this()](const error_code&) {
    self->timer_waiting_ = false;
    self->on_timer();
  });
}

template <class Stream>
void Connection<Stream>::on_timer() {
  if (closed_) return;
  if (drain_ == Drain::by_send_queue && next_drain_look_ <= std::chrono::steady_clock::now()) {
    look_at_send_queue();
    if (closed_) return;
    next_drain_look_ = after(drain_look_interval);
  }
  if (std::min(read_deadline_, write_deadline_) <= std::chrono::steady_clock::now()) {
    close_now();
    return;
  }
  watch_deadlines();
}

// --- I/O for the sessions ---

template <class Stream>
Task<std::tuple<error_code>> Connection<Stream>::read_some(bool idle) {
  if (idle) release_idle_buffer();
  const bool wait_first = waits_for_input<Stream> && idle && buffer_.size() == 0;
  return asio::async_compose<decltype(use_task_tuple), void(error_code)>(
      BufferedRead<Stream>{stream_, buffer_, idle ? idle_read_room : read_chunk, wait_first}, use_task_tuple, stream_);
}

template <class Stream>
void Connection<Stream>::release_idle_buffer() {
  // Where the read waits for input first, it holds no room while it waits.
  const std::size_t kept = waits_for_input<Stream> ? 0 : idle_read_room;
  if (buffer_.size() == 0 && buffer_.capacity() > kept) buffer_.shrink_to_fit();
}

template <class Stream>
Task<bool> Connection<Stream>::write(std::string_view bytes) {
  arm_write(options().write_timeout);
  auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()), use_task_tuple);
  disarm_write();
  co_return !ec && !closed_;
}

template <class Stream>
void Connection<Stream>::start_write(std::string_view bytes, std::function<void()> done) {
  arm_write(options().write_timeout);
  asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()),
                    [self = this->shared_from_this(), done = std::move(done)](const error_code& ec, std::size_t) {
                      self->disarm_write();
                      if (ec) self->close_now();
                      done();
                    });
}

template <class Stream>
api::Answer Connection<Stream>::route(const api::Request& request) const {
  try {
    return context_->handler->answer(request);
  } catch (...) {
    // A handler that fails by an exception must not take the connection (or the loop) down.
    return failed_reply();
  }
}

template <class Stream>
std::optional<api::Response> Connection<Stream>::answer_before_body(const api::Request& request) const {
  const RequestHandler& handler = *context_->handler;
  if (!handler.answer_before_body) return std::nullopt;
  try {
    return handler.answer_before_body(request);
  } catch (...) {
    return failed_reply();
  }
}

template <class Stream>
Task<> Connection<Stream>::close_gracefully(PeerInput input) {
  if (closed_) co_return;
  co_await close_stream(input);
  close_now();
}

template class Connection<Socket>;
template class Connection<TlsStream>;

void start_connection(Socket socket, const tcp::endpoint& remote, const std::shared_ptr<const ListenerContext>& context,
                      const std::shared_ptr<ConnectionSet>& set, ConnectionSlot slot) {
  const Loop loop = socket.get_executor();
  const auto start = [&]<class Stream>(std::shared_ptr<Connection<Stream>> connection) {
    if (!set->add(connection.get())) {
      connection->close_now();
      return;
    }
    try {
      auto& stop = connection->stop_signal();
      asio::co_spawn(loop, connection->run(),
                     asio::bind_cancellation_slot(stop.slot(), [connection](const std::exception_ptr&) {}));
    } catch (...) {
      // Not spawned (no memory for its frame): it goes with this exception, so it leaves the set
      // here; its run would have taken it out.
      set->remove(connection.get());
      throw;
    }
  };
  if (context->tls) {
    start(std::make_shared<Connection<TlsStream>>(std::move(socket), remote, context, set, std::move(slot)));
  } else {
    start(std::make_shared<Connection<Socket>>(std::move(socket), remote, context, set, std::move(slot)));
  }
}

}  // namespace nudgelet::service
