#pragma once
// The two listeners: the pinned HTTPS listener (binds when it starts serving, stops through its
// HttpsServerHandle) and the plain-HTTP listener (bound beforehand, stops when its stop signal
// completes). Both serve HTTP/1.1 and HTTP/2 over one request handler.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "service/connection.hpp"
#include "service/connection_caps.hpp"
#include "service/options.hpp"
#include "service/shutdown.hpp"
#include "service/tls_context.hpp"
#include "support/error.hpp"

namespace nudgelet::service {

// Opens, binds and listens; the error carries the operating system's text.
support::Result<boost::asio::ip::tcp::acceptor> bind_tcp_listener(const boost::asio::any_io_executor& executor,
                                                                  const boost::asio::ip::tcp::endpoint& address);

// Binds `address`, then serves TLS connections until `handle` asks for a graceful stop: stops
// accepting, lets each connection finish (GOAWAY on HTTP/2, "connection: close" on HTTP/1.1),
// and closes whatever is still open when the grace period is over. Fails only when the bind
// fails. Cancelling the task drops the listener at once and leaves its connections running.
// A connection over one of `caps` is closed as soon as it is accepted; without `caps`, the
// listener has caps of its own, from `options` and the process's descriptor limit.
boost::asio::awaitable<support::Status> serve_https(boost::asio::ip::tcp::endpoint address,
                                                    std::shared_ptr<TlsSettings> tls, HttpsServerHandle handle,
                                                    std::shared_ptr<const RequestHandler> handler,
                                                    ServerOptions options,
                                                    std::shared_ptr<ConnectionCaps> caps = nullptr);
// The same on a listener that is bound already.
boost::asio::awaitable<support::Status> serve_https_on(boost::asio::ip::tcp::acceptor listener,
                                                       std::shared_ptr<TlsSettings> tls, HttpsServerHandle handle,
                                                       std::shared_ptr<const RequestHandler> handler,
                                                       ServerOptions options,
                                                       std::shared_ptr<ConnectionCaps> caps = nullptr);

// Serves plain connections on `listener` until `stop` completes, then stops accepting and waits,
// without a time limit, until every connection has finished. The caps as above.
boost::asio::awaitable<support::Status> serve_http(boost::asio::ip::tcp::acceptor listener,
                                                   boost::asio::awaitable<void> stop,
                                                   std::shared_ptr<const RequestHandler> handler,
                                                   ServerOptions options,
                                                   std::shared_ptr<ConnectionCaps> caps = nullptr);

}  // namespace nudgelet::service
