// The whole route table, from request line to reply: method, target, headers and body come from
// the input as readable text,
//
//   METHOD TARGET\n
//   name: value\n        (any number of header lines)
//   \n
//   body...
//
// and every platform service is a fake. A fresh server state per input keeps runs independent
// (the failure table, the pairing state). A wake request may name any address, so this target
// runs only in a network namespace of its own.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/api_fixture.hpp"
#include "api/app.hpp"
#include "fakes/fake_network.hpp"
#include "fuzz_common.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

using namespace nudgelet;

namespace {

// The paired phone every input may present.
constexpr std::string_view device_token = "3b0e7a2c-5d41-4f8e-9a6b-0c1d2e3f4a5b";

std::string_view take_line(std::string_view& rest) {
  const std::size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

api::Request parse_request(std::string_view input) {
  api::Request request;
  std::string_view request_line = take_line(input);
  const std::size_t space = request_line.find(' ');
  request.method = std::string(request_line.substr(0, space));
  request.target = space == std::string_view::npos ? std::string("/") : std::string(request_line.substr(space + 1));
  while (!input.empty()) {
    std::string_view line = take_line(input);
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    request.headers.emplace_back(lower(line.substr(0, colon)), std::string(value));
  }
  // As the transports do: they stop buffering one byte past the limit and say so.
  if (input.size() > api::request_body_limit) {
    request.body = std::string(input.substr(0, api::request_body_limit + 1));
    request.body_over_limit = true;
  } else {
    request.body = std::string(input);
  }
  request.peer = api::PeerAddress{"192.168.1.50", 50123};
  return request;
}

bool is_json_reply(const api::Response& response) {
  for (const auto& [name, value] : response.headers)
    if (name == "content-type") return value == "application/json";
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logging();
  fuzz::require_isolated_network("router_fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  api::testing::ApiFixture api;
  api.fake.network.set_adapters({fakes::fake_adapter("eth0", {{"192.168.1.5", "255.255.255.0", "192.168.1.255"}},
                                                     "AA:BB:CC:DD:EE:FF")});
  api.set_config([](state::AppConfig& c) {
    c.allow_input_commands = true;
    c.allow_power_commands = true;
    c.require_auth_for_info = true;
  });
  api.pair_device("6f1c2b3a-0d4e-4a5b-8c7d-9e0f1a2b3c4d", device_token);
  const api::Router router = api::build_api_router(api.state);

  const api::Request request = parse_request(std::string_view(reinterpret_cast<const char*>(data), size));
  const api::Response response = router.handle(request);

  // Every reply has a real status; a handler's reply is one well-formed JSON value (also on HEAD,
  // whose body the transport leaves out).
  if (response.status < 200 || response.status > 599) std::abort();
  if (is_json_reply(response) && !support::json::parse(response.body, support::json::Trailing::Reject)) std::abort();
  return 0;
}
