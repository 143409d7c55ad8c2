#pragma once
// One accepted connection as the HTTP sessions see it: the transport over a plain TCP socket or
// TLS over one (chosen by the stream type), which owns the socket, the read and write deadlines
// and the close; and the set of a listener's open connections on one event loop, through which a
// graceful stop or a forced close reaches each of them. A connection lives on the loop that
// accepted it; everything here runs there.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "api/http.hpp"
#include "service/connection_caps.hpp"
#include "service/options.hpp"
#include "service/runtime.hpp"
#include "service/tls_context.hpp"
#include "service/tls_stream.hpp"

namespace nudgelet::service {

template <class T = void>
using Task = asio::awaitable<T, Loop>;
inline constexpr asio::use_awaitable_t<Loop> use_task{};
inline constexpr auto use_task_tuple = asio::as_tuple(use_task);

// The in-process router as the transports see it. Neither function may block: work that may
// comes back as part of the answer, for the blocking pool.
struct RequestHandler {
  // Answers a request whose body has been read.
  std::function<api::Answer(const api::Request&)> answer;
  // What the head alone decides (the body not read yet), or nothing when the body is needed; a
  // transport asks before it invites the body with "100 Continue". May be empty.
  std::function<std::optional<api::Response>(const api::Request&)> answer_before_body;
};

// Shared by all connections of one listener, on every loop; not changed while serving.
struct ListenerContext {
  std::shared_ptr<const RequestHandler> handler;
  ServerOptions options;
  std::shared_ptr<TlsSettings> tls;  // null on plain HTTP
  std::shared_ptr<ConnectionCaps> caps;  // shared with the run's other listener
};

// What the peer may still send when a connection closes, which decides how long the close waits.
enum class PeerInput {
  none,      // nothing more: it asked for the end, or nothing was answered
  possible,  // it may still be sending (HTTP/2 after GOAWAY, HTTP/1.1 ended by a stop)
  unread,    // input was left unread: read and drop what comes
};

// What a listener's stop reaches.
class ConnectionBase {
 public:
  virtual ~ConnectionBase() = default;
  // Finish the request in progress, take no further one, then close.
  virtual void request_stop() = 0;
  // Close now.
  virtual void close_now() = 0;
};

// The open connections of one listener on one loop.
class ConnectionSet {
 public:
  // `on_drained` runs (on this loop) once the set is stopping and no connection is left.
  explicit ConnectionSet(std::function<void()> on_drained) : on_drained_(std::move(on_drained)) {}
  // False once stopping: the connection must then close at once.
  bool add(ConnectionBase* connection);
  void remove(ConnectionBase* connection);
  // Asks every connection to stop gracefully.
  void stop_all();
  void close_all();

 private:
  void report_if_drained();
  std::unordered_set<ConnectionBase*> live_;
  bool stopping_ = false;
  bool drained_ = false;
  std::function<void()> on_drained_;
};

// The client's address as requests carry it: the IP in its usual text form, without the zone of an
// IPv6 link-local address ("fe80::1", not "fe80::1%eth0"; the zone names one of our interfaces).
api::PeerAddress peer_address_of(const asio::ip::tcp::endpoint& remote);

template <class Stream>
class Connection final : public ConnectionBase, public std::enable_shared_from_this<Connection<Stream>> {
 public:
  Connection(Socket socket, const asio::ip::tcp::endpoint& remote, std::shared_ptr<const ListenerContext> context,
             std::shared_ptr<ConnectionSet> set, ConnectionSlot slot);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves the connection to its end: TLS handshake, choice of protocol, the session, the close.
  // Spawned with the cancellation slot of stop_signal().
  Task<> run();
  asio::cancellation_signal& stop_signal() { return stop_signal_; }

  void request_stop() override;
  void close_now() override;

  // --- for the sessions ---
  const ServerOptions& options() const { return context_->options; }
  const api::PeerAddress& peer() const { return peer_; }
  Stream& stream() { return stream_; }
  boost::beast::flat_buffer& buffer() { return buffer_; }
  bool closed() const { return closed_; }
  bool stop_requested() const { return stop_requested_; }

  // While set (by a session around a read that waits for a request), a graceful stop that
  // finds nothing of a request read ends the read with operation_aborted, and so does
  // wake_reader(); the session then resets its cancellation state.
  void set_interruptible(bool interruptible) { interruptible_ = interruptible; }
  void wake_reader();

  void arm_read(support::Duration limit);
  void disarm_read();

  // Reads what is there into buffer() (under the read deadline the session armed). A session
  // that waits for a request not yet begun says `idle`: since thousands of connections may wait
  // so for minutes, an empty buffer is given back first and the read waits for input holding no
  // room (on Windows over TLS, a little), then reads with little (the rest comes with the next
  // reads). One operation, not a coroutine: it adds no frame to the waiting session's.
  Task<std::tuple<boost::system::error_code>> read_some(bool idle = false);
  // Writes all of `bytes` within the write limit; false when that failed or the connection closed.
  Task<bool> write(std::string_view bytes);
  // Starts writing `bytes` (which must stay untouched until `done`), within the write limit; a
  // failure closes the connection. For a session that goes on reading meanwhile.
  void start_write(std::string_view bytes, std::function<void()> done);

  // The router's reply to `request`, which need live only for the call: asked on this loop and
  // given there, at once, or once the work that makes it has run on the blocking pool. `token`
  // as for Asio's operations (use_task, or a callback for a session that goes on meanwhile).
  template <class Token>
  auto answer(const api::Request& request, Token&& token) {
    return asio::async_initiate<Token, void(api::Response)>(
        [this](auto done, const api::Request* asked) { deliver(route(*asked), std::move(done)); }, token, &request);
  }
  std::optional<api::Response> answer_before_body(const api::Request& request) const;

  // Ends the connection politely: TLS close_notify (or a TCP half-close), then reading and
  // dropping what the peer still sends until it has everything it was sent or closes (see
  // begin_drain), so that input arriving does not turn the close into a reset that throws away
  // the replies still on their way. When the peer is to send nothing more, a TLS stream that can
  // stops once its close_notify is out.
  Task<> close_gracefully(PeerInput input);

 private:
  static Stream make_stream(Socket socket, const ListenerContext& context);
  Socket& socket();
  // The TLS handshake within its deadline; false when the connection is to end. `protocol` is the
  // one agreed by ALPN, empty when none was.
  Task<bool> open_stream(std::string_view& protocol);
  Task<> close_stream(PeerInput input);
  // Reads and drops what comes on the socket until its end, an error, or the connection's close
  // (by the read deadline the caller armed).
  Task<> drop_socket_input();

  api::Answer route(const api::Request& request) const;
  template <class Done>
  void deliver(api::Answer answer, Done done) {
    if (auto* reply = std::get_if<api::Response>(&answer)) {
      std::move(done)(std::move(*reply));
      return;
    }
    auto& work = std::get<api::BlockingWork<api::Response>>(answer);
    run_blocking(std::move(work.run), asio::bind_executor(socket().get_executor(),
                                                          [done = std::move(done)](std::optional<api::Response> reply) mutable {
                                                            std::move(done)(reply ? std::move(*reply) : failed_reply());
                                                          }));
  }
  // The reply when answering failed by an exception.
  static api::Response failed_reply() { return api::Response{500, {}, {}}; }

  void arm_write(support::Duration limit);
  void disarm_write();
  // From here the close keeps the connection while the peer still takes what it was sent (the
  // close ends earlier at the peer's end of the stream or close_notify): where the system tells
  // how much of it the peer has not acknowledged, until that is nothing (after our end of the
  // stream), or it has not shrunk for the lingering limit; elsewhere until the peer has sent
  // nothing for that limit. Within the write limit from here in any case.
  void begin_drain();
  void look_at_send_queue();
  void peer_sent_while_closing();
  // Gives back the memory of buffer_ when it is empty, but for the room of an idle read.
  void release_idle_buffer();
  void watch_deadlines();
  void on_timer();

  std::shared_ptr<const ListenerContext> context_;
  std::shared_ptr<ConnectionSet> set_;
  ConnectionSlot slot_;
  Stream stream_;
  asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, Loop> timer_;
  std::chrono::steady_clock::time_point read_deadline_;
  std::chrono::steady_clock::time_point write_deadline_;
  std::chrono::steady_clock::time_point next_drain_look_;
  std::size_t unacknowledged_ = 0;  // by the last look at the send queue
  enum class Drain { not_yet, by_send_queue, by_peer_input } drain_ = Drain::not_yet;
  bool sending_ended_ = false;  // our side of the TCP stream shut down
  bool timer_waiting_ = false;
  boost::beast::flat_buffer buffer_;
  api::PeerAddress peer_;
  asio::cancellation_signal stop_signal_;
  bool stop_requested_ = false;
  bool opening_ = false;
  bool interruptible_ = false;
  bool closed_ = false;
};

// Takes over an accepted socket (whose peer is `remote`) on its own loop and serves it: registered
// in `set` before its first operation starts; its place under the caps is given back when it has
// ended. Throws when the connection cannot be made or started (the TLS library or memory failing);
// the socket is then closed and the place given back, and the set holds nothing of it.
void start_connection(Socket socket, const asio::ip::tcp::endpoint& remote, const std::shared_ptr<const ListenerContext>& context,
                      const std::shared_ptr<ConnectionSet>& set, ConnectionSlot slot);

}  // namespace nudgelet::service
