// The route table served from many threads at once, as the server's workers do: the failure
// table, the device registry, the configuration and the pairing state are shared by every
// request. Besides the outcomes checked here, these tests are what the ThreadSanitizer build
// (the `tsan` preset) watches for data races.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "api/app.hpp"
#include "api_fixture.hpp"
#include "fakes/fake_input_sink.hpp"

namespace nudgelet::api {
namespace {

using testing::ApiFixture;
using testing::make_request;
using testing::test_api_token;
using testing::token;

// Eight workers; the lock-timing bound in the second test depends on this count.
constexpr int threads = 8;

// Sends one GET to the pairing check route with the given token from the given client address;
// callers read only its status.
Response check_token(const Router& router, std::string_view value, std::string ip) {
  return router.handle(make_request("GET", "/v1/pairing/check", token(value), {}, std::move(ip)));
}

// Ten wrong tokens per address give eight 401 replies then two 429, so the failure count and the
// lock are kept per address and not shared across the table.
TEST(ConcurrentRequests, EachAddressIsLockedAfterItsOwnEighthFailure) {
  ApiFixture api;
  const Router router = build_api_router(api.state);
  // One address per thread, one request after the other: each sees exactly its own count.
  std::vector<std::vector<std::uint16_t>> statuses(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i)
        statuses[t].push_back(check_token(router, "wrong", "10.0.0." + std::to_string(t + 1)).status);
    });
  for (auto& w : workers) w.join();
  const std::vector<std::uint16_t> expected{401, 401, 401, 401, 401, 401, 401, 401, 429, 429};
  for (int t = 0; t < threads; ++t) EXPECT_EQ(statuses[t], expected) << "address " << t + 1;
}

// 400 wrong tokens share one address; every reply must be 401 or 429, and afterwards the valid
// token is locked out from that address but still works from a neighbouring one.
TEST(ConcurrentRequests, OneAddressFromManyThreadsLocksWithoutLettingTheRightTokenIn) {
  ApiFixture api;
  const Router router = build_api_router(api.state);
  std::atomic<int> unauthorized = 0, locked = 0, other = 0;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        const auto status = check_token(router, "wrong", "192.168.1.50").status;
        (status == 401 ? unauthorized : status == 429 ? locked : other)++;
      }
    });
  for (auto& w : workers) w.join();
  EXPECT_EQ(other, 0);
  // Requests already past the lock check when the 8th failure landed are still counted.
  EXPECT_GE(unauthorized, 8);
  // After the 8th failure each other thread can have at most one request already past the lock
  // check: 8 + (8 - 1) = 15 at most.
  EXPECT_LE(unauthorized, 8 + threads - 1);
  // 8 threads times 50 requests = 400, and every reply must be one of the two statuses.
  EXPECT_EQ(unauthorized + locked, threads * 50);
  EXPECT_EQ(check_token(router, test_api_token, "192.168.1.50").status, 429);
  EXPECT_EQ(check_token(router, test_api_token, "192.168.1.51").status, 200);
}

// One thread registers 40 devices while eight threads present their tokens; a token not yet
// registered gives 401, a registered one 200, anything else counts as unexpected.
TEST(ConcurrentRequests, DevicesApprovedWhileOthersAuthenticate) {
  ApiFixture api;
  const Router router = build_api_router(api.state);
  constexpr int phones = 40;
  std::atomic<bool> done = false;
  std::thread approver([&] {
    for (int i = 0; i < phones; ++i) api.pair_device("phone-" + std::to_string(i), "token-" + std::to_string(i));
    done = true;
  });
  std::vector<std::thread> workers;
  std::atomic<int> unexpected = 0;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      // Each thread its own address, and never 8 failures in a row, so nothing locks.
      int round = 0;
      // Runs until approval is done and at least 40 rounds have passed, so each token index 0 to
      // 39 is tried once even if approval ends first.
      while (!done || round < phones) {
        const auto status = check_token(router, "token-" + std::to_string(round % phones), "10.1.0." + std::to_string(t + 1)).status;
        if (status != 200 && status != 401) ++unexpected;
        // At most five token checks lie between two sends of the valid token, fewer than the eight
        // failures that lock an address.
        if (++round % 5 == 0) (void)check_token(router, test_api_token, "10.1.0." + std::to_string(t + 1));
      }
    });
  approver.join();
  for (auto& w : workers) w.join();
  EXPECT_EQ(unexpected, 0);
  // Once all threads are joined, every device token authenticates from an address not used above.
  for (int i = 0; i < phones; ++i)
    EXPECT_EQ(check_token(router, "token-" + std::to_string(i), "10.2.0.1").status, 200) << i;
}

// 2000 edits flip the input-command flag and rename the device while workers post mouse moves;
// each reply must be 200 or 403, whichever the flag allowed when it was read.
TEST(ConcurrentRequests, ConfigurationSavedWhileCommandsRun) {
  ApiFixture api;
  const Router router = build_api_router(api.state);
  std::atomic<bool> done = false;
  std::thread shell([&] {
    for (int i = 0; i < 2000; ++i) {
      // The guard from lock() holds the configuration for the whole loop body, so both fields
      // change together.
      auto config = api.config.lock();
      config->allow_input_commands = !config->allow_input_commands;
      config->device_name = "PC " + std::to_string(i);
    }
    done = true;
  });
  std::vector<std::thread> workers;
  std::atomic<int> allowed = 0, refused = 0, other = 0;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      while (!done) {
        Headers headers = token(test_api_token);
        headers.emplace_back("content-type", "application/json");
        const auto status =
            router.handle(make_request("POST", "/v1/command", headers, R"({"type":"mouse_move","delta_x":1,"delta_y":1})"))
                .status;
        (status == 200 ? allowed : status == 403 ? refused : other)++;
        (void)router.handle(make_request("GET", "/v1/health"));
      }
    });
  shell.join();
  for (auto& w : workers) w.join();
  EXPECT_EQ(other, 0);
}

// 500 codes are issued while workers enrol with a token that is no code; each reply must be 401,
// or 429 once that address has eight failures.
TEST(ConcurrentRequests, PairingCodesIssuedWhileEnrolmentsArrive) {
  ApiFixture api;
  const Router router = build_api_router(api.state);
  std::atomic<bool> done = false;
  std::thread popup([&] {
    for (int i = 0; i < 500; ++i) (void)api.issue_code();
    done = true;
  });
  std::vector<std::thread> workers;
  std::atomic<int> other = 0;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      while (!done) {
        Headers headers = token("not-a-code");
        headers.emplace_back("content-type", "application/json");
        const auto status = router
                                .handle(make_request("POST", "/v1/pairing/enroll", headers, "{}",
                                                     "10.3.0." + std::to_string(t + 1)))
                                .status;
        if (status != 401 && status != 429) ++other;
        (void)router.handle(make_request("GET", "/v1/pairing/status", token(test_api_token), {},
                                         "10.4.0." + std::to_string(t + 1)));
      }
    });
  popup.join();
  for (auto& w : workers) w.join();
  EXPECT_EQ(other, 0);
}

}  // namespace
}  // namespace nudgelet::api
