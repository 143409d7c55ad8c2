// New TLS connections to a loopback HTTPS server, one request each: K client threads each
// connect, complete a TLS 1.3 handshake, send GET <path> with "Connection: close", read the whole
// reply and close, over and over. Full handshakes by default (a fresh session every time);
// --resume offers the session ticket of the thread's previous connection instead.
//
//   nudgelet_bench_tls --port N [--path /v1/health] [--seconds S] [--connections K] [--resume]
//
// prints: "handshakes_per_second R connections N failures F resumed M p50_ms A p99_ms B"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Filled by each client thread once, after its run, under the mutex. latencies_ms holds one entry
// per successful connection, so its size is both the connection count printed and the numerator of
// the handshake rate.
struct Totals {
  std::mutex mutex;
  std::vector<double> latencies_ms;
  long failures = 0;
  long resumed = 0;
};

// Reads one HTTP/1.1 reply with a Content-Length; true when it arrived whole.
bool read_reply(SSL* ssl) {
  std::string data;
  char buffer[4096];
  std::size_t needed = std::string::npos;
  for (;;) {
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    // A closed or failed read ends the reply. It counts as whole only if the head was already seen
    // and every needed byte arrived before the close.
    if (n <= 0) return needed != std::string::npos && data.size() >= needed;
    data.append(buffer, static_cast<std::size_t>(n));
    if (needed == std::string::npos) {
      const std::size_t head_end = data.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      std::string head = data.substr(0, head_end);
      // Lowercases a copy of the head (ASCII A to Z only), so the header name matches however the
      // server capitalises it.
      std::transform(head.begin(), head.end(), head.begin(), [](char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      });
      const std::size_t at = head.find("content-length:");
      std::size_t length = 0;
      if (at != std::string::npos) {
        std::size_t p = at + 15;
        while (p < head.size() && head[p] == ' ') ++p;
        std::from_chars(head.data() + p, head.data() + head.size(), length);
      }
      // For example, a 38-byte head with Content-Length 27 needs 38 + 4 + 27 = 69 bytes. With no
      // such header, length stays 0 and the head alone completes the reply.
      needed = head_end + 4 + length;
    }
    if (data.size() >= needed) return true;
  }
}

// Each loop pass is one connection, timed from socket creation to the last reply byte, so a
// latency covers the TCP connect, the TLS handshake and the request. Counts stay local and are
// merged once at the end. The end time is checked only before each connection, so the last one may
// finish after it.
void client_thread(SSL_CTX* ctx, std::uint16_t port, const std::string& request, bool resume, Clock::time_point end,
                   Totals& totals) {
  std::vector<double> latencies;
  long failures = 0;
  long resumed = 0;
  SSL_SESSION* session = nullptr;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  while (Clock::now() < end) {
    const auto start = Clock::now();
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // Only a session kept from this thread's previous successful connection is offered, so the
    // first connection is always a full handshake.
    if (resume && session != nullptr) SSL_set_session(ssl, session);
    // Each step runs only if every earlier one succeeded; on any failure the SSL object and socket
    // are still freed below.
    ok = ok && SSL_connect(ssl) == 1;
    ok = ok && SSL_write(ssl, request.data(), static_cast<int>(request.size())) == static_cast<int>(request.size());
    ok = ok && read_reply(ssl);
    if (ok) {
      latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      // A connection freed without close_notify marks its session not resumable.
      SSL_shutdown(ssl);
      if (SSL_session_reused(ssl)) ++resumed;
      if (resume) {
        if (session != nullptr) SSL_SESSION_free(session);
        // SSL_get1_session returns a counted reference; the previous one is freed first, so each
        // thread holds at most one session.
        session = SSL_get1_session(ssl);
      }
    } else {
      ++failures;
      ERR_clear_error();
    }
    SSL_free(ssl);
    close(fd);
  }
  if (session != nullptr) SSL_SESSION_free(session);
  std::lock_guard lock(totals.mutex);
  totals.latencies_ms.insert(totals.latencies_ms.end(), latencies.begin(), latencies.end());
  totals.failures += failures;
  totals.resumed += resumed;
}

double percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(index, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  std::string path = "/v1/health";
  double seconds = 5;
  int connections = 8;
  bool resume = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Takes the next argument as the flag's value by advancing i; a flag given last gets an empty
    // value. A value from_chars cannot parse leaves the default, so a bad --port stays 0 and fails
    // the check below.
    const auto value = [&]() -> std::string_view { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--port") {
      const auto v = value();
      std::from_chars(v.data(), v.data() + v.size(), port);
    } else if (arg == "--path") {
      path = std::string(value());
    } else if (arg == "--seconds") {
      const auto v = value();
      std::from_chars(v.data(), v.data() + v.size(), seconds);
    } else if (arg == "--connections") {
      const auto v = value();
      std::from_chars(v.data(), v.data() + v.size(), connections);
    } else if (arg == "--resume") {
      resume = true;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (port == 0 || connections < 1) {
    std::fprintf(stderr, "usage: nudgelet_bench_tls --port N [--path P] [--seconds S] [--connections K] [--resume]\n");
    return 2;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);  // self-signed loopback peers
  if (!resume) SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // ALPN in wire form: a length byte of 8 followed by http/1.1.
  static constexpr unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(ctx, alpn, sizeof alpn);
  // Connection: close asks the server to close after its one reply, so each TCP and TLS connection
  // serves exactly one request.
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

  Totals totals;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i)
    threads.emplace_back([&] { client_thread(ctx, port, request, resume, end, totals); });
  for (auto& t : threads) t.join();
  // Elapsed time is measured after the joins, so it includes connections that overran the end. The
  // rate is successful connections divided by it.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(totals.latencies_ms.begin(), totals.latencies_ms.end());
  std::printf("handshakes_per_second %.0f connections %zu failures %ld resumed %ld p50_ms %.3f p99_ms %.3f\n",
              static_cast<double>(totals.latencies_ms.size()) / elapsed, totals.latencies_ms.size(), totals.failures,
              totals.resumed, percentile(totals.latencies_ms, 0.50), percentile(totals.latencies_ms, 0.99));
  SSL_CTX_free(ctx);
  return 0;
}
