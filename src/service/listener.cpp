#include "service/listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "service/os_error.hpp"
#include "support/log.hpp"

namespace nudgelet::service {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view log_target = "nudgelet_companion::service";

enum class AcceptPolicy {
  RetryQuietly,        // HTTPS: every failure, after a pause, without a log event
  SkipConnectionErrors  // plain HTTP: skip a connection that failed, log and pause on the rest
};

// A failure that belongs to the one connection being accepted, not to the listener.
bool is_connection_error(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::connection_refused;
}

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<ListenerContext> context,
                                  AcceptPolicy policy, support::Duration retry) {
  asio::steady_timer pause(acceptor->get_executor());
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::make_strand(context->jobs), use_tuple);
    if (!acceptor->is_open()) co_return;
    if (!ec) {
      start_connection(std::move(socket), context);
      continue;
    }
    if (ec == asio::error::operation_aborted) co_return;
    if (policy == AcceptPolicy::SkipConnectionErrors) {
      if (is_connection_error(ec)) continue;
      support::log::error(log_target, "failed to accept a connection", {{"error", os_error(ec)}});
    }
    pause.expires_after(retry);
    auto [wait_ec] = co_await pause.async_wait(use_tuple);
    if (wait_ec == asio::error::operation_aborted) co_return;
  }
}

// The executor under any strands: connections and HTTP/2 streams must run in parallel even when
// the listener itself was started on a strand (as the server run's tasks are).
asio::any_io_executor unstranded(asio::any_io_executor executor) {
  for (;;) {
    if (const auto* s = executor.target<asio::strand<asio::any_io_executor>>()) {
      executor = s->get_inner_executor();
    } else if (const auto* t = executor.target<asio::strand<asio::io_context::executor_type>>()) {
      executor = t->get_inner_executor();
    } else {
      return executor;
    }
  }
}

// The strand the accept loop runs on: the serving coroutine's own when it runs on one (as the
// server run's tasks do), so that a listener dropped with its task is closed before the task ends;
// else a fresh one.
asio::any_io_executor accept_strand(const asio::any_io_executor& here, const asio::any_io_executor& jobs) {
  if (here.target<asio::strand<asio::any_io_executor>>() || here.target<asio::strand<asio::io_context::executor_type>>()) {
    return here;
  }
  return asio::make_strand(jobs);
}

// Closes the listening socket when serving ends in any way, cancellation included; the accept
// loop then ends too. The socket belongs to the accept loop's strand, so the close goes there.
struct ListenerCloser {
  std::shared_ptr<tcp::acceptor> acceptor;
  asio::any_io_executor strand;
  void close() const {
    asio::dispatch(strand, [a = acceptor] {
      error_code ec;
      a->close(ec);
    });
  }
  // Closes the socket and comes back once it is closed, so that the port is free when serving
  // ends (a close merely queued on the strand could still be waiting when the run returns).
  asio::awaitable<void> close_now() const {
    auto close_on_strand = [a = acceptor]() -> asio::awaitable<void> {
      error_code ec;
      a->close(ec);
      co_return;
    };
    co_await asio::co_spawn(strand, close_on_strand, asio::use_awaitable);
  }
  ~ListenerCloser() { close(); }
};

struct Serving {
  std::shared_ptr<tcp::acceptor> acceptor;
  std::shared_ptr<ListenerContext> context;
};

// Starts accepting on the bound socket from the serving strand. The socket object itself is moved:
// rebuilding an acceptor from a released handle asks Windows for socket details that Wine does not
// provide, and such a listener failed about a second after it started.
Serving start_serving(tcp::acceptor listener, const asio::any_io_executor& strand, const asio::any_io_executor& jobs,
                      std::shared_ptr<TlsSettings> tls, std::shared_ptr<const RequestHandler> handler,
                      const ServerOptions& options, AcceptPolicy policy, support::Duration retry) {
  auto acceptor = std::make_shared<tcp::acceptor>(std::move(listener));
  auto context = std::make_shared<ListenerContext>();
  context->jobs = jobs;
  context->handler = std::move(handler);
  context->options = options;
  context->tls = std::move(tls);
  asio::co_spawn(strand, accept_loop(acceptor, context, policy, retry), [](const std::exception_ptr&) {});
  return Serving{std::move(acceptor), std::move(context)};
}

}  // namespace

asio::awaitable<support::Status> serve_https_on(tcp::acceptor listener, std::shared_ptr<TlsSettings> tls,
                                                HttpsServerHandle handle, std::shared_ptr<const RequestHandler> handler,
                                                ServerOptions options) {
  using namespace asio::experimental::awaitable_operators;
  const auto here = co_await asio::this_coro::executor;
  const auto jobs = unstranded(here);
  const asio::any_io_executor strand = accept_strand(here, jobs);
  Serving serving = start_serving(std::move(listener), strand, jobs, std::move(tls), std::move(handler), options,
                                  AcceptPolicy::RetryQuietly, options.https_accept_retry);
  const ListenerCloser closer{serving.acceptor, strand};

  const std::optional<support::Duration> grace = co_await handle.stop_requested();
  co_await closer.close_now();
  serving.context->connections.stop_all();
  if (grace) {
    asio::steady_timer limit(jobs, *grace);
    co_await (serving.context->connections.drained().async_wait(use_tuple) || limit.async_wait(use_tuple));
  } else {
    co_await serving.context->connections.drained().async_wait(use_tuple);
  }
  serving.context->connections.force_close_all();
  co_return support::Status{};
}

asio::awaitable<support::Status> serve_http(tcp::acceptor listener, asio::awaitable<void> stop,
                                            std::shared_ptr<const RequestHandler> handler, ServerOptions options) {
  const auto here = co_await asio::this_coro::executor;
  const auto jobs = unstranded(here);
  const asio::any_io_executor strand = accept_strand(here, jobs);
  Serving serving = start_serving(std::move(listener), strand, jobs, nullptr, std::move(handler), options,
                                  AcceptPolicy::SkipConnectionErrors, options.http_accept_retry);
  const ListenerCloser closer{serving.acceptor, strand};

  co_await std::move(stop);
  co_await closer.close_now();
  serving.context->connections.stop_all();
  co_await serving.context->connections.drained().async_wait(use_tuple);
  co_return support::Status{};
}

support::Result<tcp::acceptor> bind_tcp_listener(const asio::any_io_executor& executor, const tcp::endpoint& address) {
  tcp::acceptor acceptor(executor);
  error_code ec;
  acceptor.open(address.protocol(), ec);
  if (ec) return support::fail(os_error(ec));
#ifndef _WIN32
  // As servers on this platform do, so that a restart can bind again while old connections of
  // the previous run linger in TIME_WAIT.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return support::fail(os_error(ec));
#endif
  acceptor.bind(address, ec);
  if (ec) return support::fail(os_error(ec));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return support::fail(os_error(ec));
  return acceptor;
}

asio::awaitable<support::Status> serve_https(tcp::endpoint address, std::shared_ptr<TlsSettings> tls,
                                             HttpsServerHandle handle, std::shared_ptr<const RequestHandler> handler,
                                             ServerOptions options) {
  const auto executor = co_await asio::this_coro::executor;
  auto listener = bind_tcp_listener(executor, address);
  if (!listener) co_return support::fail(listener.error());
  co_return co_await serve_https_on(std::move(*listener), std::move(tls), std::move(handle), std::move(handler),
                                    std::move(options));
}

}  // namespace nudgelet::service
