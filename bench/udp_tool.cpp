// Loopback UDP for the discovery run: a plain echo (one socket, one thread, the limit a
// one-socket responder can reach on this machine) and a closed-loop load client that keeps a
// window of datagrams in flight per socket and counts the answers.
//
//   nudgelet_bench_udp echo --port N
//   nudgelet_bench_udp load --port N [--message TEXT] [--seconds S] [--sockets K] [--window W]
//
// load prints: "answers_per_second R answers A timeouts T"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Answers every datagram with its own bytes, sent back to the address it came from, until a
// receive fails with anything but EINTR. A datagram longer than 2048 bytes comes back cut to the
// buffer.
int run_echo(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in address = loopback(port);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::perror("echo: bind");
    return 1;
  }
  // Flushed at once so a caller reading stdout through a pipe learns the port is bound before it
  // starts the load.
  std::printf("echo ready\n");
  std::fflush(stdout);
  char buffer[2048];
  for (;;) {
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    const ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("echo: recvfrom");
      return 1;
    }
    (void)sendto(fd, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr*>(&from), from_length);
  }
}

// Atomic because every socket thread adds its own totals once, when its run ends.
struct LoadCounts {
  std::atomic<long> answers{0};
  std::atomic<long> timeouts{0};
};

// Closed loop on one connected socket: a full window is sent up front, and each answer triggers
// exactly one new send, keeping about window datagrams in flight.
void load_one_socket(std::uint16_t port, std::string_view message, int window, std::chrono::steady_clock::time_point end,
                     LoadCounts& counts) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in address = loopback(port);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::perror("load: connect");
    return;
  }
  timeval wait{0, 50'000};  // an answer lost on the way is given up after 50 ms
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  const auto fill = [&] {
    for (int i = 0; i < window; ++i) (void)send(fd, message.data(), message.size(), 0);
  };
  fill();
  long answers = 0;
  long timeouts = 0;
  char buffer[4096];
  // The end is checked between receives, so a thread can run up to one 50 ms timeout past it.
  while (std::chrono::steady_clock::now() < end) {
    // ECONNREFUSED, which a connected UDP socket reports when nothing listens on the port, is
    // skipped like EINTR. Any other error ends this socket's run, and its counts are still added.
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n >= 0) {
      ++answers;
      (void)send(fd, message.data(), message.size(), 0);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      ++timeouts;
      // A timeout sends a further whole window (for example, 16 more datagrams at the default), so
      // flow resumes even if every datagram in flight was lost.
      fill();
    } else if (errno != EINTR && errno != ECONNREFUSED) {
      std::perror("load: recv");
      break;
    }
  }
  close(fd);
  counts.answers += answers;
  counts.timeouts += timeouts;
}

int run_load(std::uint16_t port, std::string message, double seconds, int sockets, int window) {
  LoadCounts counts;
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int i = 0; i < sockets; ++i)
    threads.emplace_back([&] { load_one_socket(port, message, window, end, counts); });
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The rate is the answers of all sockets over the time until the last thread finished.
  std::printf("answers_per_second %.0f answers %ld timeouts %ld\n", static_cast<double>(counts.answers) / elapsed,
              counts.answers.load(), counts.timeouts.load());
  return 0;
}

template <class T>
bool parse(std::string_view text, T& out) {
  // Accepts only text consumed in full: 12x is rejected, and a value outside T's range, such as
  // port 70000, fails with result_out_of_range.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: nudgelet_bench_udp echo|load --port N ...\n");
    return 2;
  }
  const std::string_view mode = argv[1];
  std::uint16_t port = 0;
  std::string message = "nudgelet:discover";
  double seconds = 5;
  int sockets = 2;
  int window = 16;
  // Flags come in flag-value pairs; a last argument without a value is ignored.
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string_view arg = argv[i];
    const std::string_view value = argv[i + 1];
    bool ok = true;
    if (arg == "--port") ok = parse(value, port);
    else if (arg == "--message") message = std::string(value);
    else if (arg == "--seconds") ok = parse(value, seconds);
    else if (arg == "--sockets") ok = parse(value, sockets);
    else if (arg == "--window") ok = parse(value, window);
    else ok = false;
    if (!ok) {
      std::fprintf(stderr, "bad argument %s %s\n", argv[i], argv[i + 1]);
      return 2;
    }
  }
  // Also catches an omitted --port, since 0 is the starting value.
  if (port == 0) {
    std::fprintf(stderr, "--port is required\n");
    return 2;
  }
  if (mode == "echo") return run_echo(port);
  if (mode == "load") return run_load(port, message, seconds, sockets, window);
  std::fprintf(stderr, "unknown mode %s\n", argv[1]);
  return 2;
}
