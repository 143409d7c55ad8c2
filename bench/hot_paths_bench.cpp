// The pure functions every protected request goes through, timed one by one: reading a command
// body, authenticating its token, writing the reply; and the whole in-process route (no sockets)
// as the ceiling the network service works under.

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "api/app.hpp"
#include "api/auth.hpp"
#include "api/pairing.hpp"
#include "api/replies.hpp"
#include "api/router.hpp"
#include "api/version.hpp"
#include "control/command.hpp"
#include "fakes/fake_platform.hpp"
#include "state/app_config.hpp"
#include "state/devices.hpp"

using namespace nudgelet;

namespace {

constexpr std::string_view scroll_body = R"({"type":"mouse_scroll","direction":"down","amount":3})";
constexpr std::string_view move_body = R"({"type":"mouse_move","delta_x":-12,"delta_y":40})";
constexpr std::string_view key_body = R"({"type":"key_press","key":"ctrl+shift+esc"})";
// Wrong type for "amount": the shape-error path, which builds its message text.
constexpr std::string_view bad_body = R"({"type":"mouse_scroll","direction":"down","amount":1.5})";

std::string text_body(std::size_t length) {
  return R"({"type":"text_input","text":")" + std::string(length, 'x') + R"("})";
}

void BM_ReadCommandRequest(benchmark::State& bench, std::string body) {
  for (auto _ : bench) {
    auto read = control::read_command_request(body);
    benchmark::DoNotOptimize(read);
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * body.size()));
}
BENCHMARK_CAPTURE(BM_ReadCommandRequest, mouse_scroll, std::string(scroll_body));
BENCHMARK_CAPTURE(BM_ReadCommandRequest, mouse_move, std::string(move_body));
BENCHMARK_CAPTURE(BM_ReadCommandRequest, key_press, std::string(key_body));
BENCHMARK_CAPTURE(BM_ReadCommandRequest, text_input_1k, text_body(1024));
BENCHMARK_CAPTURE(BM_ReadCommandRequest, shape_error, std::string(bad_body));

// An API state as a server run has it: the pairing token in the configuration and `devices`
// paired phones, the last of which presents its token.
struct AuthFixture {
  explicit AuthFixture(int devices)
      : config([] {
          state::AppConfig c = state::default_config();
          c.api_token = "3f0e8c1a-5b7d-4e2f-9a6c-1d2b3c4d5e6f";
          return c;
        }()),
        registry(state::DeviceRegistry{}),
        api(api::new_api_state(fake.platform(), config, api::new_pairing_state(std::nullopt), registry, false)) {
    auto guard = registry.lock();
    for (int i = 0; i < devices; ++i) {
      phone_token = "7c9e6679-7425-40de-944b-e07fc1f9" + std::to_string(1000 + i);
      state::approve_device(*guard, "device-" + std::to_string(i), "Phone " + std::to_string(i), phone_token);
    }
  }
  fakes::FakePlatform fake;
  state::SharedConfig config;
  state::SharedDevices registry;
  api::ApiState api;
  std::string phone_token;
  api::PeerAddress client{"127.0.0.1", 50000};
};

void BM_AuthenticateDeviceToken(benchmark::State& bench) {
  AuthFixture f(static_cast<int>(bench.range(0)));
  const api::Headers headers{{"content-type", "application/json"}, {"x-nudgelet-token", f.phone_token}};
  for (auto _ : bench) {
    auto grant = api::authenticate(f.api, f.client, headers, "3f0e8c1a-5b7d-4e2f-9a6c-1d2b3c4d5e6f", true,
                                   api::PairingCodeRule::Reject);
    benchmark::DoNotOptimize(grant);
  }
}
BENCHMARK(BM_AuthenticateDeviceToken)->Arg(1)->Arg(16)->Arg(256);

void BM_AuthenticateApiToken(benchmark::State& bench) {
  AuthFixture f(1);
  const api::Headers headers{{"x-nudgelet-token", "3f0e8c1a-5b7d-4e2f-9a6c-1d2b3c4d5e6f"}};
  for (auto _ : bench) {
    auto grant = api::authenticate(f.api, f.client, headers, "3f0e8c1a-5b7d-4e2f-9a6c-1d2b3c4d5e6f", true,
                                   api::PairingCodeRule::Reject);
    benchmark::DoNotOptimize(grant);
  }
}
BENCHMARK(BM_AuthenticateApiToken);

void BM_WriteHealthReply(benchmark::State& bench) {
  for (auto _ : bench) {
    api::HandlerReply reply = api::success(
        "companion online", api::HealthBody{"online", "Bench PC", std::string(api::software_version),
                                            api::protocol_version});
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_WriteHealthReply);

void BM_WriteCommandReply(benchmark::State& bench) {
  for (auto _ : bench) {
    api::HandlerReply reply = api::success("mouse scroll sent");
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_WriteCommandReply);

void BM_WriteErrorReply(benchmark::State& bench) {
  for (auto _ : bench) {
    std::string json = api::error_json(api::unauthorized_error("unauthorized"));
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_WriteErrorReply);

// The whole route in process: the ceiling of what a transport can reach per worker.
struct RouteFixture {
  RouteFixture() : auth(1), router(api::build_api_router(auth.api)) {
    auto guard = auth.config.lock();
    guard->allow_input_commands = true;
  }
  AuthFixture auth;
  api::Router router;
  fakes::FakeInputSink& input = auth.fake.input;
};

// One state for every thread of a multi-threaded run, as the server's workers share one.
RouteFixture& shared_route_fixture() {
  static RouteFixture fixture;
  return fixture;
}

void BM_RouteHealth(benchmark::State& bench) {
  RouteFixture& f = shared_route_fixture();
  api::Request request;
  request.method = "GET";
  request.target = "/v1/health";
  request.peer = f.auth.client;
  for (auto _ : bench) {
    api::Response response = f.router.handle(request);
    benchmark::DoNotOptimize(response);
  }
}
BENCHMARK(BM_RouteHealth)->ThreadRange(1, 4)->UseRealTime();

void BM_RouteCommandScroll(benchmark::State& bench) {
  RouteFixture& f = shared_route_fixture();
  api::Request request;
  request.method = "POST";
  request.target = "/v1/command";
  request.headers = {{"content-type", "application/json"}, {"x-nudgelet-token", f.auth.phone_token}};
  request.body = std::string(scroll_body);
  request.peer = f.auth.client;
  std::int64_t n = 0;
  for (auto _ : bench) {
    api::Response response = f.router.handle(request);
    benchmark::DoNotOptimize(response);
    // The fake sink records every event; keep its list short so memory stays flat.
    if (++n % 4096 == 0) f.input.clear();
  }
}
BENCHMARK(BM_RouteCommandScroll)->ThreadRange(1, 4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
