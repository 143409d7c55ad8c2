#include "service/connection.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include "service/http1.hpp"
#include "service/http2.hpp"

namespace nudgelet::service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

api::PeerAddress peer_address_of(const tcp::endpoint& remote) {
  asio::ip::address ip = remote.address();
  if (ip.is_v6()) {
    asio::ip::address_v6 without_zone = ip.to_v6();
    without_zone.scope_id(0);
    ip = without_zone;
  }
  return api::PeerAddress{ip.to_string(), remote.port()};
}

// --- ConnectionBase and ConnectionSet ----------------------------------------------------------

void ConnectionBase::request_stop() {
  stop_requested_.store(true, std::memory_order_release);
  asio::post(strand_, [self = shared_from_this()] { self->on_stop_requested(); });
}

void ConnectionBase::force_close() {
  {
    // Shutting the descriptor down (not closing it) wakes every pending operation at once, also
    // while a handler keeps the strand busy; the lock keeps the descriptor from being closed and
    // reused meanwhile.
    std::lock_guard lock(fd_mutex_);
    if (fd_) {
#ifdef _WIN32
      ::shutdown(*fd_, SD_BOTH);
#else
      ::shutdown(*fd_, SHUT_RDWR);
#endif
    }
  }
  asio::post(strand_, [self = shared_from_this()] { self->on_force_close(); });
}

void ConnectionBase::publish_socket(tcp::socket::native_handle_type fd) {
  std::lock_guard lock(fd_mutex_);
  fd_ = fd;
}

void ConnectionBase::retract_socket() {
  std::lock_guard lock(fd_mutex_);
  fd_.reset();
}

bool ConnectionSet::add(const std::shared_ptr<ConnectionBase>& connection, std::uint64_t& id) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  id = next_id_++;
  live_.emplace(id, connection);
  return true;
}

void ConnectionSet::remove(std::uint64_t id) {
  bool now_drained = false;
  {
    std::lock_guard lock(mutex_);
    live_.erase(id);
    now_drained = stopping_ && live_.empty();
  }
  if (now_drained) drained_.set();
}

void ConnectionSet::stop_all() {
  std::vector<std::shared_ptr<ConnectionBase>> open;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    open.reserve(live_.size());
    for (auto& [id, weak] : live_)
      if (auto c = weak.lock()) open.push_back(std::move(c));
    if (live_.empty()) drained_.set();
  }
  for (auto& c : open) c->request_stop();
}

void ConnectionSet::force_close_all() {
  std::vector<std::shared_ptr<ConnectionBase>> open;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, weak] : live_)
      if (auto c = weak.lock()) open.push_back(std::move(c));
  }
  for (auto& c : open) c->force_close();
}

std::size_t ConnectionSet::size() const {
  std::lock_guard lock(mutex_);
  return live_.size();
}

// --- one connection ----------------------------------------------------------------------------

namespace {

using TlsStream = asio::ssl::stream<tcp::socket>;
using SteadyTime = std::chrono::steady_clock::time_point;
constexpr SteadyTime never = SteadyTime::max();
constexpr std::string_view http2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t read_chunk = 16 * 1024;
constexpr std::size_t http2_write_batch = 64 * 1024;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

enum class Mode { Starting, Handshake, Sniff, Http1Idle, Http1Busy, Http2, Closing };

bool is_http_parse_error(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

api::Response call_handler(const RequestHandler& handler, const api::Request& request) {
  try {
    return handler.answer(request);
  } catch (...) {
    // A handler that fails by an exception must not take the connection (or the worker) down.
    return api::Response{500, {}, {}};
  }
}

std::optional<api::Response> answer_before_body(const RequestHandler& handler, const api::Request& request) {
  if (!handler.answer_before_body) return std::nullopt;
  try {
    return handler.answer_before_body(request);
  } catch (...) {
    return api::Response{500, {}, {}};
  }
}

template <class Stream>
class Connection final : public ConnectionBase {
  static constexpr bool is_tls = std::is_same_v<Stream, TlsStream>;

 public:
  Connection(tcp::socket socket, std::shared_ptr<ListenerContext> context)
      : ConnectionBase(socket.get_executor()),
        context_(std::move(context)),
        stream_(make_stream(std::move(socket), *context_)),
        timer_(strand_) {
    timer_.expires_at(never);
  }

  void start() {
    asio::co_spawn(strand_, run(), [](const std::exception_ptr&) {});
  }

 private:
  static Stream make_stream(tcp::socket socket, ListenerContext& context) {
    if constexpr (is_tls) {
      return Stream(std::move(socket), *context.tls);
    } else {
      (void)context;
      return socket;
    }
  }

  tcp::socket& socket() {
    if constexpr (is_tls) {
      return stream_.next_layer();
    } else {
      return stream_;
    }
  }

  std::shared_ptr<Connection> self() { return std::static_pointer_cast<Connection>(shared_from_this()); }

  // --- deadlines ---
  void arm_read(support::Duration d) {
    read_deadline_ = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    update_timer();
  }
  void disarm_read() { read_deadline_ = never; }
  void arm_write(support::Duration d) {
    write_deadline_ = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    update_timer();
  }
  void disarm_write() { write_deadline_ = never; }
  void update_timer() {
    // Only an earlier deadline moves the timer; a later one is noticed when the timer fires.
    const SteadyTime due = std::min(read_deadline_, write_deadline_);
    if (due < timer_.expiry()) timer_.expires_at(due);
  }

  asio::awaitable<void> watchdog() {
    auto keep = self();
    while (!closed_) {
      const SteadyTime due = std::min(read_deadline_, write_deadline_);
      if (due <= std::chrono::steady_clock::now()) {
        close_now();
        break;
      }
      timer_.expires_at(due);
      co_await timer_.async_wait(use_tuple);
    }
  }

  // --- stop controls (on the strand) ---
  void on_stop_requested() override {
    switch (mode_) {
      case Mode::Starting:
      case Mode::Handshake:
        close_now();
        break;
      case Mode::Sniff:
      case Mode::Http1Idle:
        // Waiting for a request that has not begun: nothing is in progress, so end here.
        if (buffer_.size() == 0) {
          error_code ec;
          socket().cancel(ec);
        }
        break;
      case Mode::Http2:
        if (h2_) {
          h2_->start_graceful_stop();
          kick_write();
        }
        break;
      case Mode::Http1Busy:
      case Mode::Closing:
        break;  // the loop sees the stop after the reply
    }
  }

  void on_force_close() override { close_now(); }

  void close_now() {
    if (closed_) return;
    closed_ = true;
    retract_socket();
    error_code ec;
    socket().close(ec);
    timer_.cancel();
  }

  // --- the connection's life ---
  asio::awaitable<void> run() {
    auto keep = self();
    if (!context_->connections.add(keep, id_)) {
      close_now();
      co_return;
    }
    error_code ec;
    const auto remote = socket().remote_endpoint(ec);
    if (!ec) {
      peer_ = peer_address_of(remote);
      socket().set_option(tcp::no_delay(true), ec);
      publish_socket(socket().native_handle());
      asio::co_spawn(strand_, watchdog(), [](const std::exception_ptr&) {});
      try {
        co_await serve();
      } catch (...) {
      }
    }
    close_now();
    context_->connections.remove(id_);
  }

  asio::awaitable<void> serve() {
    const ServerOptions& options = context_->options;
    std::string_view alpn;
    if constexpr (is_tls) {
      mode_ = Mode::Handshake;
      arm_read(options.tls_handshake_timeout);
      auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::server, use_tuple);
      disarm_read();
      if (ec || closed_) co_return;
      const unsigned char* selected = nullptr;
      unsigned int length = 0;
      SSL_get0_alpn_selected(stream_.native_handle(), &selected, &length);
      if (selected) alpn = std::string_view(reinterpret_cast<const char*>(selected), length);
    }
    if (stop_requested()) {
      co_await close_gracefully(false);
      co_return;
    }
    if (alpn == "h2") {
      co_await serve_http2();
    } else if (alpn == "http/1.1") {
      co_await serve_http1();
    } else {
      // No protocol agreed: HTTP/2 when the connection preface comes, else HTTP/1.1.
      mode_ = Mode::Sniff;
      arm_read(options.header_read_timeout);
      while (buffer_.size() < http2_preface.size()) {
        const std::string_view seen(static_cast<const char*>(buffer_.data().data()), buffer_.size());
        if (http2_preface.substr(0, seen.size()) != seen) break;
        auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(read_chunk), use_tuple);
        if (ec || closed_) {
          if (stop_requested() && !closed_) co_await close_gracefully(false);
          co_return;
        }
        buffer_.commit(n);
      }
      disarm_read();
      const std::string_view seen(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      if (seen.substr(0, http2_preface.size()) == http2_preface)
        co_await serve_http2();
      else
        co_await serve_http1();
    }
  }

  asio::awaitable<void> write_all(std::string_view bytes, bool& ok) {
    arm_write(context_->options.write_timeout);
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()), use_tuple);
    disarm_write();
    ok = !ec && !closed_;
  }

  // --- HTTP/1.1 ---
  asio::awaitable<void> serve_http1() {
    const ServerOptions& options = context_->options;
    const RequestHandler& handler = *context_->handler;
    std::string out;
    bool ok = true;
    for (;;) {
      if (stop_requested()) break;
      api::Request request;
      request.peer = peer_;
      request.headers.reserve(16);
      RequestParser parser(request, api::request_body_limit);

      mode_ = buffer_.size() == 0 ? Mode::Http1Idle : Mode::Http1Busy;
      arm_read(options.header_read_timeout);
      auto [ec, n] = co_await http::async_read_header(stream_, buffer_, parser, use_tuple);
      mode_ = Mode::Http1Busy;
      if (closed_) co_return;
      if (ec) {
        if (ec == http::error::header_limit || is_http_parse_error(ec)) {
          disarm_read();
          out.clear();
          write_http1_error(out, ec == http::error::header_limit ? 431 : 400);
          co_await write_all(out, ok);
          if (ok) co_await close_gracefully(true);
          co_return;
        }
        if (ec == asio::error::operation_aborted && stop_requested()) break;
        co_return;  // the peer went away or the deadline passed
      }

      // A reply decided by the head alone, given instead of inviting the body.
      std::optional<api::Response> refused;
      if (!parser.is_done()) {
        const auto length = parser.content_length();
        const bool expects_continue = parser.expects_continue() && parser.http_version() >= 11;
        if (length && *length > api::request_body_limit) {
          request.body_over_limit = true;  // refused without reading a byte of it
        } else if (!(expects_continue && (refused = answer_before_body(handler, request)))) {
          if (expects_continue) {
            co_await write_all("HTTP/1.1 100 Continue\r\n\r\n", ok);
            if (!ok) co_return;
          }
          error_code body_ec = parse_buffered_body(parser);
          if (!body_ec && !parser.is_done()) {
            arm_read(options.body_read_timeout);
            auto [read_ec, body_n] = co_await http::async_read(stream_, buffer_, parser, use_tuple);
            if (closed_) co_return;
            body_ec = read_ec;
          }
          if (body_ec && !parser.over_limit()) {
            if (!is_http_parse_error(body_ec)) co_return;  // the peer went away or the deadline passed
            // The router refuses it; the framing is lost, so the connection ends after the reply.
            request.body_error = body_ec.message();
          }
        }
      }
      disarm_read();

      const bool unread_body = request.body_over_limit || request.body_error || refused;
      const bool head = request.method == "HEAD";
      const api::Response response = refused ? std::move(*refused) : call_handler(handler, request);
      const bool keep_alive = parser.keep_alive() && !unread_body && !stop_requested();
      out.clear();
      write_http1_response(out, response, head, !keep_alive);
      co_await write_all(out, ok);
      if (!ok) co_return;
      if (!keep_alive) {
        co_await close_gracefully(unread_body);
        co_return;
      }
    }
    co_await close_gracefully(false);
  }

  // A body usually arrives with its head, and reading the head leaves it in the buffer: parsed
  // here, it costs no further trip through the scheduler. need_more is no error: the rest is read.
  error_code parse_buffered_body(RequestParser& parser) {
    parser.eager(true);
    while (!parser.is_done() && buffer_.size() > 0) {
      error_code ec;
      const std::size_t used = parser.put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) return {};
      if (ec) return ec;
      if (used == 0) break;
    }
    return {};
  }

  // --- HTTP/2 ---
  asio::awaitable<void> serve_http2() {
    mode_ = Mode::Http2;
    h2_ = Http2Engine::create(peer_, api::request_body_limit,
                              [this](std::int32_t stream_id, api::Request request) { run_stream(stream_id, std::move(request)); });
    if (!h2_) co_return;
    bool ok = true;
    if (buffer_.size() > 0) {
      ok = h2_->receive(static_cast<const unsigned char*>(buffer_.data().data()), buffer_.size());
      buffer_.consume(buffer_.size());
    }
    if (stop_requested()) h2_->start_graceful_stop();
    kick_write();
    while (ok && !closed_) {
      if (h2_->finished() && !writing_) break;
      if (h2_->open_streams() == 0)
        arm_read(context_->options.header_read_timeout);  // idle: close after a while
      else
        disarm_read();
      auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(read_chunk), use_tuple);
      if (closed_) co_return;
      if (ec) {
        if (ec == asio::error::operation_aborted) continue;  // woken to look at the session again
        co_return;
      }
      buffer_.commit(n);
      ok = h2_->receive(static_cast<const unsigned char*>(buffer_.data().data()), buffer_.size());
      buffer_.consume(buffer_.size());
      kick_write();
    }
    disarm_read();
    if (!ok) {
      // Send what the session still has (such as its GOAWAY), then close with lingering: the
      // peer may still be sending what the session refused (the rest of an oversized header
      // block), and closing on unread input would reset the connection under its feet, before
      // it has read the GOAWAY.
      while (writing_ && !closed_) co_await wait_for_writer();
      std::string last;
      h2_->collect_output(last, http2_write_batch);
      bool sent = true;
      if (!last.empty() && !closed_) co_await write_all(last, sent);
      if (sent) co_await close_gracefully(true);
      co_return;
    }
    // A session that ended by itself (a protocol error such as a header block beyond the
    // decoder's limit answered with GOAWAY) may leave the peer in the middle of sending.
    co_await close_gracefully(!h2_->stopping());
  }

  asio::awaitable<void> wait_for_writer() {
    writer_idle_ = Event();
    if (!writing_) co_return;
    co_await writer_idle_.async_wait(use_tuple);
  }

  void run_stream(std::int32_t stream_id, api::Request request) {
    auto keep = self();
    asio::post(context_->jobs, [keep, stream_id, request = std::move(request)]() mutable {
      api::Response response = call_handler(*keep->context_->handler, request);
      asio::post(keep->strand_, [keep, stream_id, response = std::move(response)]() mutable {
        if (keep->closed_ || !keep->h2_) return;
        keep->h2_->submit_response(stream_id, std::move(response));
        keep->kick_write();
      });
    });
  }

  void kick_write() {
    if (closed_ || !h2_ || writing_) return;
    h2_out_.clear();
    h2_->collect_output(h2_out_, http2_write_batch);
    if (h2_out_.empty()) {
      if (h2_->finished()) {
        // Wake the reader so that it ends the connection.
        error_code ec;
        socket().cancel(ec);
      }
      return;
    }
    writing_ = true;
    arm_write(context_->options.write_timeout);
    asio::async_write(stream_, asio::buffer(h2_out_), [keep = self()](const error_code& ec, std::size_t) {
      keep->writing_ = false;
      keep->disarm_write();
      keep->writer_idle_.set();
      if (ec) {
        keep->close_now();
        return;
      }
      keep->kick_write();
    });
  }

  // --- closing ---
  // Ends the connection politely: TLS close_notify (or a TCP half-close), then reading and
  // dropping what the peer still sends until it closes or the lingering time is up, so that
  // unread input does not turn the close into a reset before the peer has read the reply.
  asio::awaitable<void> close_gracefully(bool unread_input) {
    if (closed_) co_return;
    mode_ = Mode::Closing;
    arm_read(context_->options.lingering_close);
    error_code ec;
    if constexpr (is_tls) {
      if (!unread_input) {
        auto [shutdown_ec] = co_await stream_.async_shutdown(use_tuple);
        close_now();
        co_return;
      }
      for (;;) {
        auto [read_ec, n] = co_await stream_.async_read_some(buffer_.prepare(read_chunk), use_tuple);
        if (read_ec || closed_) break;
      }
    } else {
      (void)unread_input;
      socket().shutdown(tcp::socket::shutdown_send, ec);
      std::array<char, 4096> sink{};
      for (;;) {
        auto [read_ec, n] = co_await socket().async_read_some(asio::buffer(sink), use_tuple);
        if (read_ec || closed_) break;
      }
    }
    close_now();
  }

  std::shared_ptr<ListenerContext> context_;
  Stream stream_;
  asio::steady_timer timer_;
  SteadyTime read_deadline_ = never;
  SteadyTime write_deadline_ = never;
  beast::flat_buffer buffer_;
  api::PeerAddress peer_;
  Mode mode_ = Mode::Starting;
  bool closed_ = false;
  std::uint64_t id_ = 0;

  std::unique_ptr<Http2Engine> h2_;
  std::string h2_out_;
  bool writing_ = false;
  Event writer_idle_;
};

}  // namespace

void start_connection(tcp::socket socket, const std::shared_ptr<ListenerContext>& context) {
  if (context->tls) {
    std::make_shared<Connection<TlsStream>>(std::move(socket), context)->start();
  } else {
    std::make_shared<Connection<tcp::socket>>(std::move(socket), context)->start();
  }
}

}  // namespace nudgelet::service
