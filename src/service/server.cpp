#include "service/server.hpp"

#include <random>
#include <string_view>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/app.hpp"
#include "api/router.hpp"
#include "platform/os_handles.hpp"
#include "platform/os_sockets.hpp"
#include "service/discovery.hpp"
#include "service/listener.hpp"
#include "service/runtime.hpp"
#include "service/tls_context.hpp"
#include "state/tls.hpp"
#include "support/log.hpp"

namespace nudgelet::service {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view log_target = "nudgelet_companion";

// Decimal digits, 0 to 65535; a single leading '+' only where `allow_plus` (a port read as a
// plain number, as opposed to the port of a literal socket address).
std::optional<std::uint16_t> parse_port(std::string_view text, bool allow_plus = false) {
  if (allow_plus && !text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  if (text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// "a.b.c.d:port" or "[v6]:port"; no host names.
std::optional<tcp::endpoint> parse_socket_address(std::string_view text) {
  boost::system::error_code ec;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    const auto address = asio::ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
    const auto port = parse_port(text.substr(close + 2));
    if (ec || !port) return std::nullopt;
    return tcp::endpoint(address, *port);
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto address = asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
  const auto port = parse_port(text.substr(colon + 1));
  if (ec || !port) return std::nullopt;
  return tcp::endpoint(address, *port);
}

// The system resolver's answer for "host:port", in its order.
support::Result<std::vector<tcp::endpoint>> lookup_host(const std::string& host, std::uint16_t port) {
  auto addresses = platform::lookup_host(host);
  if (!addresses) return support::fail(addresses.error());
  std::vector<tcp::endpoint> endpoints;
  for (const std::string& text : *addresses) {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(text, ec);
    if (!ec) endpoints.emplace_back(address, port);
  }
  return endpoints;
}

// Step 7: the plain-HTTP listener on the effective bind address.
asio::awaitable<support::Result<tcp::acceptor>> bind_plain_listener(const std::string& text) {
  const auto executor = co_await asio::this_coro::executor;
  std::vector<tcp::endpoint> candidates;
  if (auto literal = parse_socket_address(text)) {
    candidates.push_back(*literal);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) co_return support::fail("invalid socket address");
    const auto port = parse_port(std::string_view(text).substr(colon + 1), /*allow_plus=*/true);
    if (!port) co_return support::fail("invalid port value");
    std::string host = text.substr(0, colon);
    auto lookup_job = [host = std::move(host), port = *port] { return lookup_host(host, port); };
    auto looked_up = co_await run_blocking(std::move(lookup_job));
    if (!looked_up) co_return support::fail("the name lookup ended without a result");
    if (!*looked_up) co_return support::fail(looked_up->error());
    candidates = std::move(**looked_up);
  }
  if (candidates.empty()) co_return support::fail("could not resolve to any address");
  std::optional<support::Error> last_error;
  for (const auto& candidate : candidates) {
    auto bound = bind_tcp_listener(executor, candidate);
    if (bound) co_return std::move(*bound);
    last_error = bound.error();
  }
  co_return support::fail(*last_error);
}

std::shared_ptr<const RequestHandler> route_table(const api::ApiState& state) {
  auto router = std::make_shared<const api::Router>(api::build_api_router(state));
  return std::make_shared<const RequestHandler>(
      [router](const api::Request& request) { return router->answer(request); },
      [router](const api::Request& request) { return router->answer_before_body(request); });
}

bool coin_flip() {
  thread_local std::minstd_rand generator(std::random_device{}());
  return (generator() & 1u) != 0;
}

// A task of the run that the run can later end and wait for: spawned with a cancellation slot,
// it reports its end through a channel of the run's loop. The state stays with the task, which
// may outlive the run (after an error the run leaves its tasks to end with the runtime).
class RunTask {
  struct State {
    explicit State(const asio::any_io_executor& executor) : done(executor, 1) {}
    asio::cancellation_signal cancel;
    bool finished = false;
    asio::experimental::channel<void(boost::system::error_code)> done;
  };

 public:
  RunTask(const asio::any_io_executor& executor, asio::awaitable<void> body)
      : state_(std::make_shared<State>(executor)) {
    asio::co_spawn(executor, std::move(body),
                   asio::bind_cancellation_slot(state_->cancel.slot(), [state = state_](const std::exception_ptr&) {
                     state->finished = true;
                     state->done.try_send(boost::system::error_code{});
                   }));
  }

  // Asks the task to end at its current wait and waits until it has ended.
  asio::awaitable<void> cancel_and_join() {
    // Not once it has ended: its cancellation hook would refer to the finished coroutine.
    if (!state_->finished) state_->cancel.emit(asio::cancellation_type::terminal);
    co_await state_->done.async_receive(asio::as_tuple(asio::use_awaitable));
  }

 private:
  std::shared_ptr<State> state_;
};

// Both servers at once until one finishes; the other is then cancelled (dropped) and waited for.
// Which finished server counts is decided by a look that starts with one chosen at random, so
// that neither listener is favoured when both are done by the time the race looks.
asio::awaitable<support::Status> race(asio::awaitable<support::Status> https, asio::awaitable<support::Status> http) {
  const auto executor = co_await asio::this_coro::executor;
  // A server that was dropped finishes too, but not by itself; its result is left out.
  auto by_itself = [](asio::awaitable<support::Status> server) -> asio::awaitable<std::optional<support::Status>> {
    support::Status result = co_await std::move(server);
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
    co_return result;
  };
  auto [order, https_error, https_result, http_error, http_result] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, by_itself(std::move(https)), asio::deferred),
          asio::co_spawn(executor, by_itself(std::move(http)), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  const bool https_first = coin_flip();
  const std::optional<support::Status>* first = https_first ? &https_result : &http_result;
  const std::optional<support::Status>* second = https_first ? &http_result : &https_result;
  const std::optional<support::Status>* winner = first->has_value() ? first : second;
  if (!winner->has_value()) co_return support::fail("a listener ended unexpectedly");
  co_return **winner;
}

}  // namespace

asio::awaitable<support::Status> run_server(platform::Platform platform, std::filesystem::path data_dir,
                                            state::SharedConfig config,
                                            api::PairingState pairing, api::SharedDevices devices, bool headless,
                                            ShutdownSignal shutdown, ServerOptions options) {
  const auto executor = co_await asio::this_coro::executor;

  // 1. Snapshot.
  auto snapshot = state::snapshot_config(config);
  if (!snapshot) co_return support::fail(snapshot.error());
  // 2. Identity.
  auto identity = state::load_or_create_tls_identity(platform.files, data_dir);
  if (!identity) co_return support::fail(identity.error());
  // 3. The fingerprint for the discovery responder.
  std::string fingerprint = identity->fingerprint;
  // 4. The TLS listen address: an IP address and a port, never a host name.
  const std::string tls_address_text = state::tls_listen_address(*snapshot);
  const auto tls_address = parse_socket_address(tls_address_text);
  if (!tls_address) co_return support::fail("invalid socket address syntax");
  // 5. The TLS stack's process-wide defaults.
  state::initialize_openssl();
  // 6. TLS settings, parsed on the blocking pool.
  // (Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.)
  auto parse_job = [certificate = identity->certificate_pem, key = identity->private_key_pem] {
    return build_tls_settings(certificate, key);
  };
  auto settings = co_await run_blocking(std::move(parse_job));
  if (!settings) co_return support::fail("the TLS settings job ended without a result");
  if (!*settings) co_return support::fail(settings->error());
  std::shared_ptr<TlsSettings> tls = std::move(**settings);

  // 7. The plain-HTTP listener.
  std::optional<tcp::acceptor> plain_listener;
  if (snapshot->allow_insecure_http) {
    const std::string bind_text = state::effective_bind_address(*snapshot);
    auto bound = co_await bind_plain_listener(bind_text);
    if (!bound) co_return support::fail(bound.error());
    plain_listener.emplace(std::move(*bound));
    support::log::info(log_target, "Nudgelet transitional HTTP listener ready", {{"bind", bind_text}, {"headless", headless}});
  } else {
    support::log::info(log_target, "Nudgelet insecure HTTP compatibility listener disabled");
  }

  // 8. Logged before the HTTPS socket is bound.
  support::log::info(log_target, "Nudgelet pinned HTTPS listener ready", {{"bind", tls_address_text}, {"headless", headless}});

  // 9. Discovery.
  std::optional<RunTask> discovery;
  if (state::discovery_enabled(*snapshot)) {
    discovery.emplace(executor, run_discovery_responder(platform.network, std::move(fingerprint), config));
  } else {
    support::log::info(log_target, "Nudgelet UDP discovery disabled until remote access is enabled");
  }

  // 10. One API state for both listeners.
  const api::ApiState api_state = api::new_api_state(platform, config, std::move(pairing), std::move(devices), headless);

  // 11. Stop controls and the forwarder.
  HttpsServerHandle https_handle;
  HttpStopFlag stop_flag = HttpStopFlag::create();
  RunTask forwarder(executor,
                    forward_shutdown(https_handle, std::move(stop_flag.sender), std::move(shutdown), options.shutdown_grace));

  // 12. The HTTPS server (binds when it starts serving). The connection caps hold over both
  // listeners together.
  const auto caps = ConnectionCaps::for_options(options, platform::descriptor_limit(), executor);
  auto https_serving = serve_https(*tls_address, tls, https_handle, route_table(api_state), options, caps);

  // 13. Serve.
  support::Status outcome;
  if (plain_listener) {
    auto http_serving = serve_http(std::move(*plain_listener), wait_for_http_stop(std::move(stop_flag.receiver)),
                                   route_table(api_state), options, caps);
    // The listener that is dropped stops accepting and closes its socket; its connections live on
    // until the runtime ends.
    outcome = co_await race(std::move(https_serving), std::move(http_serving));
  } else {
    stop_flag.receiver.reset();
    outcome = co_await std::move(https_serving);
  }

  // 14. Finish. (After an error, the discovery and forwarder tasks are left to end with the
  // runtime.)
  if (!outcome) co_return outcome;
  if (discovery) co_await discovery->cancel_and_join();
  co_await forwarder.cancel_and_join();
  co_return support::Status{};
}

}  // namespace nudgelet::service
