#include "service/server.hpp"

#include <cerrno>
#include <cstring>
#include <random>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

#include "api/app.hpp"
#include "service/discovery.hpp"
#include "service/listener.hpp"
#include "service/runtime.hpp"
#include "service/task.hpp"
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
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
#ifndef _WIN32
    if (rc == EAI_SYSTEM) return support::fail(support::Error::from_errno(errno));
#endif
    return support::fail(support::Error::other(gai_strerror(rc)));
  }
  std::vector<tcp::endpoint> endpoints;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    tcp::endpoint endpoint;
    if (a->ai_addrlen > endpoint.capacity()) continue;
    std::memcpy(endpoint.data(), a->ai_addr, a->ai_addrlen);
    endpoint.resize(a->ai_addrlen);
    endpoint.port(port);
    endpoints.push_back(endpoint);
  }
  ::freeaddrinfo(found);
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
      [router](const api::Request& request) { return router->handle(request); },
      [router](const api::Request& request) { return router->answer_before_body(request); });
}

asio::awaitable<void> keep_result(asio::awaitable<support::Status> body, std::shared_ptr<std::optional<support::Status>> out) {
  *out = co_await std::move(body);
}

bool coin_flip() {
  thread_local std::minstd_rand generator(std::random_device{}());
  return (generator() & 1u) != 0;
}

}  // namespace

support::Result<state::AppConfig> snapshot_config(const state::SharedConfig& config) {
  auto copy = config.snapshot();
  if (!copy) return support::fail("failed to access application config");
  return std::move(*copy);
}

asio::awaitable<support::Status> run_server(platform::Platform platform, state::SharedConfig config,
                                            api::PairingState pairing, api::SharedDevices devices, bool headless,
                                            ShutdownSignal shutdown, ServerOptions options) {
  const auto executor = co_await asio::this_coro::executor;

  // 1. Snapshot.
  auto snapshot = snapshot_config(config);
  if (!snapshot) co_return support::fail(snapshot.error());
  // 2. Identity.
  auto identity = state::load_or_create_tls_identity();
  if (!identity) co_return support::fail(identity.error());
  // 3. The fingerprint for the discovery responder.
  std::string fingerprint = identity->fingerprint;
  // 4. The TLS listen address: an IP address and a port, never a host name.
  const std::string tls_address_text = state::tls_listen_address(*snapshot);
  const auto tls_address = parse_socket_address(tls_address_text);
  if (!tls_address) co_return support::fail("invalid socket address syntax");
  // 5. The TLS stack's process-wide defaults.
  state::install_default_crypto_provider();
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
  TaskHandle discovery;
  if (state::discovery_enabled(*snapshot)) {
    discovery = TaskHandle::spawn(executor, run_discovery_responder(platform.network, std::move(fingerprint), config));
  } else {
    support::log::info(log_target, "Nudgelet UDP discovery disabled until remote access is enabled");
  }

  // 10. One API state for both listeners.
  const api::ApiState api_state = api::new_api_state(platform, config, std::move(pairing), std::move(devices), headless);

  // 11. Stop controls and the forwarder.
  HttpsServerHandle https_handle;
  HttpStopFlag stop_flag = HttpStopFlag::create();
  TaskHandle forwarder = TaskHandle::spawn(
      executor, forward_shutdown(https_handle, std::move(stop_flag.sender), std::move(shutdown), options.shutdown_grace));

  // 12. The HTTPS server (binds when it starts serving).
  auto https_serving = serve_https(*tls_address, tls, https_handle, route_table(api_state), options);

  // 13. Serve.
  support::Status outcome;
  if (plain_listener) {
    auto http_serving = serve_http(std::move(*plain_listener), wait_for_http_stop(std::move(stop_flag.receiver)),
                                   route_table(api_state), options);
    Event finished;
    auto https_result = std::make_shared<std::optional<support::Status>>();
    auto http_result = std::make_shared<std::optional<support::Status>>();
    const TaskHandle https_task = TaskHandle::spawn(executor, keep_result(std::move(https_serving), https_result), finished);
    const TaskHandle http_task = TaskHandle::spawn(executor, keep_result(std::move(http_serving), http_result), finished);
    co_await finished.async_wait(asio::use_awaitable);

    // Whichever is looked at first is chosen at random, so neither listener is favoured.
    const bool https_first = coin_flip();
    const TaskHandle* first = https_first ? &https_task : &http_task;
    const TaskHandle* second = https_first ? &http_task : &https_task;
    const TaskHandle* winner = first->finished() ? first : second;
    const TaskHandle* loser = winner == &https_task ? &http_task : &https_task;
    const auto& result = winner == &https_task ? *https_result : *http_result;
    outcome = result ? *result : support::fail("a listener ended unexpectedly");

    // The other listener is dropped: it stops accepting and closes its socket; its connections
    // live on until the runtime ends.
    loser->cancel();
    co_await loser->join();
  } else {
    stop_flag.receiver.reset();
    outcome = co_await std::move(https_serving);
  }

  // 14. Finish.
  if (!outcome) co_return outcome;
  if (discovery.valid()) {
    discovery.cancel();
    co_await discovery.join();
  }
  forwarder.cancel();
  co_await forwarder.join();
  co_return support::Status{};
}

}  // namespace nudgelet::service
