// The HTTP/2 engine (nghttp2 and our callbacks that build requests): the input is the peer's
// frames after the client preface, handed over in pieces whose size the first byte picks.
// Every complete request is answered at once, its output collected as a connection would; then
// the requests still awaited run out of their limits, and the end is announced before the stop.
// No dispatched request may carry more body than the limit.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/http.hpp"
#include "fuzz_common.hpp"
#include "service/http2.hpp"

using namespace nudgelet;

namespace {
constexpr std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + static_cast<std::size_t>(data[0]) * 16;
  std::vector<std::pair<std::int32_t, api::Request>> dispatched;
  auto clock = std::make_shared<support::ManualClock>();
  auto engine = service::Http2Engine::create(
      api::PeerAddress{"127.0.0.1", 40000}, api::request_body_limit,
      [&](std::int32_t id, api::Request request) { dispatched.emplace_back(id, std::move(request)); },
      service::Http2RequestLimits{std::chrono::seconds(30), std::chrono::seconds(30), clock});
  if (!engine) std::abort();

  std::string input(preface);
  input.append(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string out;
  for (std::size_t at = 0; at < input.size(); at += piece) {
    const std::size_t n = std::min(piece, input.size() - at);
    const bool ok = engine->receive(reinterpret_cast<const unsigned char*>(input.data() + at), n);
    for (auto& [id, request] : dispatched) {
      if (request.body.size() > api::request_body_limit) std::abort();
      engine->submit_response(id, api::Response{200, {{"content-type", "application/json"}}, request.body});
    }
    dispatched.clear();
    out.clear();
    while (engine->collect_output(out, 64 * 1024)) out.clear();
    if (!ok) break;
  }
  clock->advance(std::chrono::hours(1));
  engine->reset_overdue_requests();
  engine->announce_stop();
  engine->start_graceful_stop();
  out.clear();
  while (engine->collect_output(out, 64 * 1024)) out.clear();
  return 0;
}
