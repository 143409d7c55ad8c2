#include "service/listener.hpp"

#include <exception>
#include <tuple>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/os_handles.hpp"
#include "platform/os_sockets.hpp"
#include "service/os_error.hpp"
#include "service/throttled_log.hpp"
#include "support/log.hpp"

namespace nudgelet::service {

using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view log_target = "nudgelet_companion::service";

// What a failed accept does to a listener. A socket that will never accept again ends it, on
// either; a failure that may pass is logged (at most once per interval) and retried after a
// pause; a failure of the one connection being accepted is one of those on HTTPS and is skipped
// at once on plain HTTP.
enum class AcceptPolicy {
  PauseOnConnectionErrors,  // HTTPS
  SkipConnectionErrors      // plain HTTP
};

platform::AcceptFailure classify(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return platform::AcceptFailure::Transient;
  return platform::classify_accept_failure(ec.value());
}

// What a failure says of itself: the exception's text (the TLS library's error string for a TLS
// session it could not make).
std::string text_of(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

asio::awaitable<bool> was_cancelled() {
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// What one event loop holds of a listener: its own listening socket when the system lets
// listeners share a port, and the connections it serves. Where it does not (Windows), the first
// loop alone serves the listener: handing accepted sockets to the other loops
// (an accept into a socket of another completion port) left TLS connections unanswered now and
// then under Wine.
struct LoopPart {
  Loop loop;
  // Owned by the loop's accept loop, so that it goes with its loop when the runtime ends.
  std::weak_ptr<tcp::acceptor> acceptor;
  std::shared_ptr<ConnectionSet> connections;
};

// One listener while it serves: created, used and ended on the loop of the serving coroutine (the
// first of `parts`); each part is touched on its own loop only. Nothing here reaches another loop
// when it is destroyed: when the runtime ends, its loops go one after the other.
class Serving : public std::enable_shared_from_this<Serving> {
 public:
  Serving(const Loop& home, std::shared_ptr<const ListenerContext> context)
      : context_(std::move(context)),
        home_(home),
        start_failures_(home, context_->options.refusal_log_interval,
                        [](const std::string& error, std::size_t count) {
                          support::log::error(log_target, "failed to start a connection; closing it",
                                              {{"error", error}, {"failed", count}});
                        }),
        accept_failures_(home, context_->options.refusal_log_interval,
                         [](const support::Error& error, std::size_t count) {
                           support::log::error(log_target, "failed to accept a connection",
                                               {{"error", error}, {"failed", count}});
                         }),
        listeners_closed_(home),
        drained_(home),
        failed_(home) {}

  // Takes over the bound socket and starts accepting on every loop.
  void start(tcp::acceptor listener, const std::vector<Loop>& loops, AcceptPolicy policy, support::Duration retry);

  // Closes every listening socket and comes back once they are closed, so that the port is free
  // when serving ends.
  asio::awaitable<void> close_listeners();

  // Asks every connection to finish; drained() completes once none is left.
  void stop_connections();
  asio::awaitable<void> drained();
  void close_connections();

  // Completes with the error of an accept loop that failed, or ended, while the listener was not
  // closing; with nothing when cancelled first.
  asio::awaitable<std::optional<support::Error>> failure();

 private:
  // Ends without error when its socket is closed; with the error of a socket that can no longer
  // accept.
  asio::awaitable<support::Status> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::size_t part,
                                               AcceptPolicy policy, support::Duration retry);
  // Admits and starts one accepted connection, on its loop; a failure ends that connection alone.
  void start_one(Socket socket, const tcp::endpoint& remote, const LoopPart& part);
  void report_start_failure(const std::exception_ptr& failure);
  // On the accept loop's own loop, as it ends; `failure` is what it threw or failed with, if
  // anything.
  void accept_loop_ended(std::optional<support::Error> failure);
  void on_accept_loop_ended(const std::optional<support::Error>& failure);
  void on_part_drained();
  void on_listener_closed();

  std::shared_ptr<const ListenerContext> context_;
  Loop home_;
  std::vector<LoopPart> parts_;
  // The connections that failed to start and the failed accepts that may pass, each logged at
  // most once per interval, from the accept loops of every loop; what is held is written when the
  // interval ends, or as the listener ends.
  ThrottledLog<std::string> start_failures_;
  ThrottledLog<support::Error> accept_failures_;
  bool closing_ = false;
  std::size_t listeners_open_ = 0;        // on the home loop
  asio::steady_timer listeners_closed_;  // on the home loop: cancelled when the last one has closed
  std::size_t parts_busy_ = 0;  // on the home loop
  asio::steady_timer drained_;  // on the home loop: cancelled when the last part has drained
  std::optional<support::Error> failure_;  // on the home loop
  asio::steady_timer failed_;              // on the home loop: cancelled when failure_ is set
};

// Whether a listening socket must share its port with the other loops' sockets (a further one, for
// another loop) or only may (the first, which serves alone where the system cannot share).
enum class PortSharing { Wanted, Required };

// A listening socket on `address`: kept from child programs, free to bind again past lingering
// connections, sharing its port as `sharing` asks, bound and listening.
support::Result<tcp::acceptor> open_listening_socket(const asio::any_io_executor& executor, const tcp::endpoint& address,
                                                     PortSharing sharing) {
  tcp::acceptor acceptor(executor);
  error_code ec;
  acceptor.open(address.protocol(), ec);
  if (ec) return support::fail(os_error(ec));
  if (auto kept = platform::keep_from_child_programs(acceptor.native_handle()); !kept) return support::fail(kept.error());
  if (auto rebinding = platform::allow_rebinding_listener(acceptor.native_handle()); !rebinding)
    return support::fail(rebinding.error());
  if (!platform::share_listening_port(acceptor.native_handle()) && sharing == PortSharing::Required)
    return support::fail("port sharing refused");
  acceptor.bind(address, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return support::fail(os_error(ec));
  return acceptor;
}

void Serving::start(tcp::acceptor listener, const std::vector<Loop>& loops, AcceptPolicy policy,
                    support::Duration retry) {
  const auto weak = weak_from_this();
  const Loop home = loops.front();
  for (const Loop& loop : loops) {
    auto on_drained = [weak, home] {
      asio::post(home, [weak] {
        if (auto serving = weak.lock()) serving->on_part_drained();
      });
    };
    parts_.push_back(LoopPart{loop, {}, std::make_shared<ConnectionSet>(std::move(on_drained))});
  }
  error_code ec;
  const tcp::endpoint address = listener.local_endpoint(ec);
  // The bound socket itself is kept: rebuilding an acceptor from a released handle asks Windows
  // for socket details that Wine does not provide, and such a listener failed about a second
  // after it started.
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors{std::make_shared<tcp::acceptor>(std::move(listener))};
  bool shared = !ec;
  for (std::size_t i = 1; shared && i < parts_.size(); ++i) {
    auto sibling = open_listening_socket(parts_[i].loop, address, PortSharing::Required);
    shared = sibling.has_value();
    if (shared) acceptors.push_back(std::make_shared<tcp::acceptor>(std::move(*sibling)));
  }
  if (!shared) {  // the first loop serves alone; the other sockets close here, before they serve
    acceptors.resize(1);
    parts_.erase(parts_.begin() + 1, parts_.end());
  }
  parts_busy_ = parts_.size();
  for (std::size_t i = 0; i < acceptors.size(); ++i) {
    parts_[i].acceptor = acceptors[i];
    asio::co_spawn(parts_[i].loop, accept_loop(acceptors[i], i, policy, retry),
                   [keep = shared_from_this()](const std::exception_ptr& thrown, support::Status ended) {
                     std::optional<support::Error> failure;
                     // A completion handler: nothing may leave it (it would end the loop's thread).
                     try {
                       if (thrown)
                         failure = support::Error::other("failed to accept connections: " + text_of(thrown));
                       else if (!ended)
                         failure = ended.error().context("failed to accept connections");
                     } catch (...) {
                     }
                     keep->accept_loop_ended(std::move(failure));
                   });
  }
}

asio::awaitable<support::Status> Serving::accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::size_t part,
                                                       AcceptPolicy policy, support::Duration retry) {
  const LoopPart& home = parts_[part];
  if (const auto& faults = context_->options.faults; faults && faults->starting_accept_loop)
    faults->starting_accept_loop();  // tests only
  const auto& failing_accept = context_->options.faults ? context_->options.faults->failing_accept : nullptr;
  asio::steady_timer pause(home.loop);
  tcp::endpoint remote;  // the peer's address, as the accept gives it
  for (;;) {
    std::tuple<error_code, Socket> accepted{error_code{}, Socket(home.loop)};
    if (const auto injected = failing_accept ? failing_accept() : std::nullopt)  // tests only
      std::get<0>(accepted) = error_code(*injected, boost::system::system_category());
    else
      accepted = co_await acceptor->async_accept(home.loop, remote, use_tuple);
    auto& [ec, socket] = accepted;
    if (!acceptor->is_open()) co_return support::Status{};
    // The socket layer accepts without close-on-exec; the flag is set before anything else.
    if (!ec && !platform::keep_from_child_programs(socket.native_handle())) {
      socket.close(ec);
      continue;
    }
    if (!ec) {
      start_one(std::move(socket), remote, home);
      continue;
    }
    if (ec == asio::error::operation_aborted) co_return support::Status{};
    const platform::AcceptFailure failure = classify(ec);
    // Retrying would fail the same way for ever while the port refuses everything: the listener
    // ends with the error instead, for the shell to show.
    if (failure == platform::AcceptFailure::ListenerDead) co_return support::fail(os_error(ec));
    if (failure == platform::AcceptFailure::Connection && policy == AcceptPolicy::SkipConnectionErrors) continue;
    try {
      accept_failures_.occurred([&] { return os_error(ec); });
    } catch (...) {  // no memory for the event: the pause and the retry still come
    }
    pause.expires_after(retry);
    auto [wait_ec] = co_await pause.async_wait(use_tuple);
    if (wait_ec == asio::error::operation_aborted) co_return support::Status{};
  }
}

void Serving::start_one(Socket socket, const tcp::endpoint& remote, const LoopPart& part) {
  try {
    // Over a cap: closed at once, before it costs anything more than its descriptor.
    std::optional<ConnectionSlot> slot = context_->caps->admit(remote.address());
    if (!slot) {
      error_code ignored;
      socket.close(ignored);
      return;
    }
    start_connection(std::move(socket), remote, context_, part.connections, std::move(*slot));
  } catch (...) {
    // The TLS library could not make a session, or memory ran out: this connection ends here (its
    // place under the caps went back as the exception left), the listener goes on.
    error_code ignored;
    socket.close(ignored);
    report_start_failure(std::current_exception());
  }
}

void Serving::report_start_failure(const std::exception_ptr& failure) {
  // Best effort: under the memory pressure that may have caused the failure, the event may fail
  // too, and that must not end the accept loop.
  try {
    start_failures_.occurred([&] { return text_of(failure); });
  } catch (...) {
  }
}

void Serving::accept_loop_ended(std::optional<support::Error> failure) {
  // A completion handler: nothing may leave it (it would end the loop's thread). Should even the
  // report fail for want of memory, the failure goes unreported.
  try {
    asio::post(home_, [weak = weak_from_this(), failure = std::move(failure)] {
      if (auto serving = weak.lock()) serving->on_accept_loop_ended(failure);
    });
  } catch (...) {
  }
}

void Serving::on_accept_loop_ended(const std::optional<support::Error>& failure) {
  // Closing, every accept loop ends; otherwise none may, and the first that does ends the listener.
  if (closing_ || failure_) return;
  failure_ = failure ? *failure : support::Error::other("stopped accepting connections unexpectedly");
  failed_.cancel();
}

asio::awaitable<std::optional<support::Error>> Serving::failure() {
  // Shaped as drained(): with `if (co_await was_cancelled()) co_return ...` inside the loop, g++ 12
  // made code that resumed a finished frame.
  failed_.expires_at(asio::steady_timer::time_point::max());
  while (!failure_) {
    co_await failed_.async_wait(use_tuple);  // cancelled when an accept loop has failed
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) break;
  }
  co_return failure_;
}

asio::awaitable<void> Serving::close_listeners() {
  // Each socket is closed on its own loop, which reports back here. (Not by awaiting a task
  // spawned on that loop: a cancellation of this coroutine would reach such a task through a
  // handler posted there, which may run after the task has gone.)
  if (!closing_) {
    closing_ = true;
    const auto weak = weak_from_this();
    for (const LoopPart& part : parts_) {
      if (part.acceptor.expired()) continue;
      ++listeners_open_;
      asio::post(part.loop, [acceptor = part.acceptor, weak, home = home_] {
        if (auto open = acceptor.lock()) {
          error_code ec;
          open->close(ec);
        }
        asio::post(home, [weak] {
          if (auto serving = weak.lock()) serving->on_listener_closed();
        });
      });
    }
  }
  // A cancelled wait only ends one round: the sockets are closed when this returns.
  while (listeners_open_ > 0) {
    listeners_closed_.expires_at(asio::steady_timer::time_point::max());
    co_await listeners_closed_.async_wait(use_tuple);
  }
}

void Serving::on_listener_closed() {
  if (listeners_open_ > 0 && --listeners_open_ == 0) listeners_closed_.cancel();
}

void Serving::stop_connections() {
  for (const LoopPart& part : parts_) asio::post(part.loop, [set = part.connections] { set->stop_all(); });
}

void Serving::close_connections() {
  for (const LoopPart& part : parts_) asio::post(part.loop, [set = part.connections] { set->close_all(); });
}

void Serving::on_part_drained() {
  if (parts_busy_ > 0 && --parts_busy_ == 0) drained_.cancel();
}

asio::awaitable<void> Serving::drained() {
  drained_.expires_at(asio::steady_timer::time_point::max());
  while (parts_busy_ > 0) {
    co_await drained_.async_wait(use_tuple);  // cancelled when the last part has drained
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
  }
}

// A listener that is dropped stops accepting and closes its sockets before it ends, so that the
// port is free when the run returns; its connections live on. (Its cancelled state stays, for
// whoever dropped it to see; the serving coroutines do not throw on it.)
asio::awaitable<void> close_dropped(Serving& serving) { co_await serving.close_listeners(); }

std::shared_ptr<Serving> start_serving(tcp::acceptor listener, const asio::any_io_executor& here,
                                       std::shared_ptr<TlsSettings> tls, std::shared_ptr<const RequestHandler> handler,
                                       const ServerOptions& options, std::shared_ptr<ConnectionCaps> caps,
                                       AcceptPolicy policy, support::Duration retry) {
  auto context = std::make_shared<ListenerContext>();
  context->handler = std::move(handler);
  context->options = options;
  context->tls = std::move(tls);
  context->caps = caps ? std::move(caps) : ConnectionCaps::for_options(options, platform::descriptor_limit(), here);
  std::vector<Loop> loops = loops_of(here);
  // Where listening sockets cannot share a port, no other loop is asked to serve (or to hold a
  // socket that would be refused).
  if (!platform::listening_ports_can_be_shared()) loops.erase(loops.begin() + 1, loops.end());
  auto serving = std::make_shared<Serving>(loops.front(), std::move(context));
  serving->start(std::move(listener), loops, policy, retry);
  return serving;
}

// Serves until `stop` gives the grace period of the open connections (none: no limit); then stops
// accepting, lets each connection finish, waits for them within the grace period and closes
// whatever is still open after it. A listener that is dropped meanwhile (its task cancelled) only
// closes its listening sockets. One whose accept loop fails closes its listening sockets and ends
// with that error; its connections live on, as those of a dropped one.
asio::awaitable<support::Status> serve_until_stopped(std::shared_ptr<Serving> serving,
                                                     asio::awaitable<std::optional<support::Duration>> stop) {
  using namespace asio::experimental::awaitable_operators;
  const auto here = co_await asio::this_coro::executor;
  co_await asio::this_coro::throw_if_cancelled(false);

  // The stop, or the failure of an accept loop, whichever comes first (the other is cancelled);
  // both are cancelled when the listener is dropped. The stop throws only when cancelled.
  // (Named, not temporaries inside the co_await: g++ 12 destroys such temporaries twice.)
  auto failed = serving->failure();
  auto first = asio::experimental::make_parallel_group(asio::co_spawn(here, std::move(stop), asio::deferred),
                                                       asio::co_spawn(here, std::move(failed), asio::deferred))
                   .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, stop_error, grace, failure_error, failure] = co_await std::move(first);
  if (co_await was_cancelled()) {
    co_await close_dropped(*serving);
    co_return support::Status{};
  }
  if (failure || stop_error) {
    co_await serving->close_listeners();
    if (failure) co_return support::fail(std::move(*failure));
    co_return support::fail("failed to accept connections: " + text_of(failure_error ? failure_error : stop_error));
  }
  co_await serving->close_listeners();
  serving->stop_connections();
  if (grace) {
    asio::steady_timer limit(here, *grace);
    // Named, not temporaries inside the co_await: g++ 12 destroys such temporaries twice.
    auto race = serving->drained() || limit.async_wait(use_tuple);
    co_await std::move(race);
  } else {
    co_await serving->drained();
  }
  if (co_await was_cancelled()) {  // dropped while draining
    co_await close_dropped(*serving);
    co_return support::Status{};
  }
  serving->close_connections();
  co_return support::Status{};
}

}  // namespace

asio::awaitable<support::Status> serve_https_on(tcp::acceptor listener, std::shared_ptr<TlsSettings> tls,
                                                HttpsServerHandle handle, std::shared_ptr<const RequestHandler> handler,
                                                ServerOptions options, std::shared_ptr<ConnectionCaps> caps) {
  const auto here = co_await asio::this_coro::executor;
  auto serving = start_serving(std::move(listener), here, std::move(tls), std::move(handler), options, std::move(caps),
                               AcceptPolicy::PauseOnConnectionErrors, options.https_accept_retry);
  auto stop = handle.stop_requested();  // named: see serve_until_stopped
  co_return co_await serve_until_stopped(std::move(serving), std::move(stop));
}

asio::awaitable<support::Status> serve_http(tcp::acceptor listener, asio::awaitable<void> stop,
                                            std::shared_ptr<const RequestHandler> handler, ServerOptions options,
                                            std::shared_ptr<ConnectionCaps> caps) {
  const auto here = co_await asio::this_coro::executor;
  auto serving = start_serving(std::move(listener), here, nullptr, std::move(handler), options, std::move(caps),
                               AcceptPolicy::SkipConnectionErrors, options.http_accept_retry);
  auto without_limit = [](asio::awaitable<void> signal) -> asio::awaitable<std::optional<support::Duration>> {
    co_await std::move(signal);
    co_return std::nullopt;
  };
  auto stop_without_limit = without_limit(std::move(stop));
  co_return co_await serve_until_stopped(std::move(serving), std::move(stop_without_limit));
}

support::Result<tcp::acceptor> bind_tcp_listener(const asio::any_io_executor& executor, const tcp::endpoint& address) {
  return open_listening_socket(executor, address, PortSharing::Wanted);
}

asio::awaitable<support::Status> serve_https(tcp::endpoint address, std::shared_ptr<TlsSettings> tls,
                                             HttpsServerHandle handle, std::shared_ptr<const RequestHandler> handler,
                                             ServerOptions options, std::shared_ptr<ConnectionCaps> caps) {
  const auto executor = co_await asio::this_coro::executor;
  auto listener = bind_tcp_listener(executor, address);
  if (!listener) co_return support::fail(listener.error());
  co_return co_await serve_https_on(std::move(*listener), std::move(tls), std::move(handle), std::move(handler),
                                    std::move(options), std::move(caps));
}

}  // namespace nudgelet::service
