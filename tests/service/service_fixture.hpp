#pragma once
// What the network-service tests share: a runtime per test, free loopback ports, a TLS identity,
// a stand-in router, and blocking HTTP/1.1 clients (plain and TLS) that give up after a bound.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <openssl/ssl.h>

#include "api/http.hpp"
#include "fakes/fake_platform.hpp"
#include "service/connection.hpp"
#include "service/options.hpp"
#include "service/runtime.hpp"
#include "state/tls.hpp"

namespace nudgelet::service::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

// Every wait of a test on the code under test is bounded by this, so a fault fails the test
// instead of hanging it.
constexpr auto patience = std::chrono::seconds(10);

inline std::uint16_t free_tcp_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

inline std::uint16_t free_udp_port() {
  asio::io_context io;
  udp::socket s(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  return s.local_endpoint().port();
}

inline const state::StoredTlsIdentity& test_identity() {
  static const state::StoredTlsIdentity identity = state::generate_tls_identity().value();
  return identity;
}

// Whether a TCP connection to the port is accepted (something listens there).
inline bool port_accepts(std::uint16_t port) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  return !ec;
}

inline bool wait_until_accepting(std::uint16_t port) {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < until) {
    if (port_accepts(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The stop reaches the listener asynchronously: wait (bounded) until it no longer accepts.
inline bool wait_until_refusing(std::uint16_t port) {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < until) {
    if (!port_accepts(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Waits (bounded) until `condition` holds, for what the server does just after the client saw it.
inline bool eventually(const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Whether the port can be bound again (nothing holds it).
inline bool port_free(std::uint16_t port) {
  asio::io_context io;
  tcp::acceptor a(io);
  boost::system::error_code ec;
  a.open(tcp::v4(), ec);
  a.set_option(tcp::acceptor::reuse_address(true), ec);
  a.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  return !ec;
}

// Faults for a listener whose first accept loop to begin fails with `text`, outside the start of
// any connection; its other loops (where there are others) serve.
inline std::shared_ptr<const ListenerFaults> first_accept_loop_failing(std::string text) {
  auto faults = std::make_shared<ListenerFaults>();
  faults->starting_accept_loop = [begun = std::make_shared<std::atomic<int>>(0), text = std::move(text)] {
    if (begun->fetch_add(1) == 0) throw std::runtime_error(text);
  };
  return faults;
}

// A gate a handler waits at until the test opens it (or the patience runs out).
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    ++entered_;
    cv_entered_.notify_all();
    cv_.wait_for(lock, patience, [this] { return open_; });
  }
  // Until `count` handlers in all have reached the gate.
  bool wait_entered(int count = 1) {
    std::unique_lock lock(mutex_);
    return cv_entered_.wait_for(lock, patience, [this, count] { return entered_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable cv_entered_;
  bool open_ = false;
  int entered_ = 0;
};

// The stand-in router: "/slow" waits at the gate; everything else echoes what it received as
// "METHOD TARGET peer-ip body-size over-limit".
// Answers with the request's method, target, peer, body size and whether the body was over the
// limit; "/slow" waits at `gate`. The requests `on_pool` picks (all when it is empty) are answered
// as blocking work.
inline std::shared_ptr<const RequestHandler> echo_handler(std::shared_ptr<Gate> gate = std::make_shared<Gate>(),
                                                          std::function<bool(const api::Request&)> on_pool = {}) {
  return std::make_shared<const RequestHandler>(RequestHandler{[gate, on_pool](const api::Request& r) -> api::Answer {
    auto echo = [gate, r] {
      if (r.target == "/slow") gate->wait();
      api::Response response;
      response.headers.emplace_back("content-type", "text/plain");
      response.body = r.method + " " + r.target + " " + r.peer.ip + " " + std::to_string(r.body.size()) + " " +
                      (r.body_over_limit ? "over" : "within");
      return response;
    };
    if (on_pool && !on_pool(r)) return echo();
    return api::BlockingWork<api::Response>{echo};
  }, {}});
}

// A task on a loop that the test can cancel from its own thread and wait for.
class TestTask {
  struct State {
    asio::cancellation_signal cancel;
    bool finished = false;  // on the loop
    std::promise<void> done;
  };

 public:
  TestTask() = default;
  TestTask(Loop loop, asio::awaitable<void> body) : state_(std::make_shared<State>()), loop_(loop) {
    ended_ = state_->done.get_future();
    asio::co_spawn(loop, std::move(body),
                   asio::bind_cancellation_slot(state_->cancel.slot(), [state = state_](const std::exception_ptr&) {
                     state->finished = true;
                     state->done.set_value();
                   }));
  }
  bool valid() const { return state_ != nullptr; }
  // Asks the task to end at its current wait.
  void cancel() const {
    if (!state_) return;
    asio::post(*loop_, [state = state_] {
      if (!state->finished) state->cancel.emit(asio::cancellation_type::terminal);
    });
  }
  // Whether it ended within the patience.
  bool join() { return !ended_.valid() || ended_.wait_for(patience) == std::future_status::ready; }

 private:
  std::shared_ptr<State> state_;
  std::optional<Loop> loop_;
  std::future<void> ended_;
};

class ServiceTest : public ::testing::Test {
 protected:
  template <class T>
  std::future<T> spawn(asio::awaitable<T> task) {
    return asio::co_spawn(runtime_->executor(), std::move(task), asio::use_future);
  }

  template <class T>
  static bool ready(std::future<T>& f, std::chrono::milliseconds within = patience) {
    return f.wait_for(within) == std::future_status::ready;
  }

  // Declared before the runtime, so that it outlives every task still on it.
  fakes::FakePlatform platform_;
  std::unique_ptr<Runtime> runtime_ = Runtime::create(4).value();
};

// A client connection, plain or TLS, whose every operation gives up after the patience.
class Client {
 public:
  // `source`: the loopback address to connect from (every 127/8 address is this host's).
  static std::unique_ptr<Client> plain(std::uint16_t port, const std::string& source = "") {
    return std::unique_ptr<Client>(new Client(port, false, "", source));
  }
  // `receive_buffer`: the socket's receive buffer in bytes, set before it connects (0: the system's).
  static std::unique_ptr<Client> tls(std::uint16_t port, std::string alpn = "http/1.1", const std::string& source = "",
                                     int receive_buffer = 0) {
    return std::unique_ptr<Client>(new Client(port, true, std::move(alpn), source, receive_buffer));
  }

  bool connected() const { return connected_; }

  bool send(std::string_view bytes) {
    return !run([&](auto done) {
      if (tls_) {
        asio::async_write(*tls_, asio::buffer(bytes.data(), bytes.size()), done);
      } else {
        asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), done);
      }
    });
  }

  // One response, or nullopt when the connection ended (or the patience ran out) first.
  std::optional<http::response<http::string_body>> read_response(bool head = false) {
    http::response_parser<http::string_body> parser;
    parser.skip(head);
    const auto ec = run([&](auto done) {
      if (tls_) {
        http::async_read(*tls_, buffer_, parser, done);
      } else {
        http::async_read(socket_, buffer_, parser, done);
      }
    });
    if (ec) return std::nullopt;
    return parser.release();
  }

  std::optional<http::response<http::string_body>> request(std::string method, std::string target,
                                                           std::string body = {}, std::string extra_headers = {}) {
    std::string raw = method + " " + target + " HTTP/1.1\r\nhost: test\r\n" + extra_headers;
    if (!body.empty() || method == "POST") raw += "content-length: " + std::to_string(body.size()) + "\r\n";
    raw += "\r\n" + body;
    if (!send(raw)) return std::nullopt;
    return read_response(method == "HEAD");
  }

  // True when the server ended the connection (end of stream or reset) within the patience.
  bool closed_by_server() {
    char c;
    const auto ec = run([&](auto done) {
      if (tls_) {
        tls_->async_read_some(asio::buffer(&c, 1), done);
      } else {
        socket_.async_read_some(asio::buffer(&c, 1), done);
      }
    });
    return ec && ec != asio::error::timed_out;
  }

  // What the server sends within `within` (appended to `out`), or its first `at_most` bytes (as
  // many as one read gives); false once it has ended the connection.
  bool receive_for(std::chrono::milliseconds within, std::string& out, std::size_t at_most = SIZE_MAX) {
    const auto until = std::chrono::steady_clock::now() + within;
    const std::size_t had = out.size();
    for (auto left = within; left.count() > 0 && out.size() - had < at_most;
         left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())) {
      std::array<char, 4096> chunk{};
      std::size_t got = 0;
      const auto ec = run(
          [&](auto done) {
            const auto keep = [&got, done](boost::system::error_code e, std::size_t n) {
              got = n;
              done(e);
            };
            if (tls_) {
              tls_->async_read_some(asio::buffer(chunk), keep);
            } else {
              socket_.async_read_some(asio::buffer(chunk), keep);
            }
          },
          left);
      out.append(chunk.data(), got);
      if (ec == asio::error::timed_out) return true;
      if (ec) {
        ended_with_ = ec;
        return false;
      }
    }
    return true;
  }

  // How the latest receive_for that returned false ended: eof when by the server's close_notify.
  boost::system::error_code ended_with() const { return ended_with_; }

  // Sends our close_notify (TLS) once the server's has come; true when that went out.
  bool send_close_notify() { return tls_ && !run([&](auto done) { tls_->async_shutdown(done); }); }

  tcp::socket& socket() { return tls_ ? tls_->next_layer() : socket_; }

 private:
  Client(std::uint16_t port, bool tls, std::string alpn, const std::string& source, int receive_buffer = 0)
      : ssl_(asio::ssl::context::tls_client), socket_(io_) {
    boost::system::error_code ec;
    if (!source.empty() || receive_buffer > 0) socket_.open(tcp::v4(), ec);
    if (!ec && receive_buffer > 0) socket_.set_option(asio::socket_base::receive_buffer_size(receive_buffer), ec);
    if (!ec && !source.empty()) socket_.bind(tcp::endpoint(asio::ip::make_address_v4(source), 0), ec);
    if (ec) return;
    socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (ec) return;
    if (tls) {
      ssl_.set_verify_mode(asio::ssl::verify_none);
      tls_.emplace(std::move(socket_), ssl_);
      if (!alpn.empty()) {
        std::string wire(1, static_cast<char>(alpn.size()));
        wire += alpn;
        SSL_set_alpn_protos(tls_->native_handle(), reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
      }
      if (run([&](auto done) { tls_->async_handshake(asio::ssl::stream_base::client, done); })) return;
    }
    connected_ = true;
  }

  // Runs one asynchronous operation to its end or until the patience runs out (timed_out).
  template <class Start>
  boost::system::error_code run(Start start, std::chrono::steady_clock::duration limit = patience) {
    boost::system::error_code result = asio::error::timed_out;
    bool done = false;
    start([&](boost::system::error_code ec, auto&&...) {
      result = ec;
      done = true;
    });
    io_.restart();
    io_.run_for(limit);
    if (!done) {
      boost::system::error_code ignored;
      socket().cancel(ignored);
      io_.restart();
      io_.run();
      result = asio::error::timed_out;
    }
    return result;
  }

  asio::io_context io_;
  asio::ssl::context ssl_;
  tcp::socket socket_;
  std::optional<asio::ssl::stream<tcp::socket>> tls_;
  beast::flat_buffer buffer_;
  boost::system::error_code ended_with_;
  bool connected_ = false;
};

}  // namespace nudgelet::service::testing
