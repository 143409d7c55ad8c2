// The connection caps' accounting: per client address and in all, the places given back, the
// total cap below the descriptor limit, and how often a refusal is logged.

#include "service/connection_caps.hpp"

#include <gtest/gtest.h>

#include <list>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "support/log.hpp"

namespace nudgelet::service {
namespace {

namespace ip = boost::asio::ip;

TEST(TotalConnectionCap, StaysBelowTheDescriptorLimitByTheReserve) {
  ServerOptions options;  // the program's defaults
  struct Case {
    std::optional<std::uint64_t> limit;
    std::size_t cap;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 2048},   // no limit (Windows): the configured cap
      {1024, 768},            // the usual desktop soft limit, less the reserve of 256
      {1'048'576, 2048},      // a raised limit: the configured cap, which bounds memory
      {2304, 2048},           // exactly room for the configured cap
      {300, 75},              // a very low limit: a quarter of it, not 44
      {0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit ? std::to_string(*c.limit) : "none");
    EXPECT_EQ(total_connection_cap(options, c.limit), c.cap);
  }
  EXPECT_GE(options.descriptor_reserve, 64u);
  EXPECT_GE(options.max_connections_per_address, 16u);
  EXPECT_LE(options.max_connections_per_address, 64u);
}

TEST(ConnectionCaps, AdmitsUpToEachCapAndTakesPlacesBack) {
  // Per address 2, in all 3. Each step admits (+) or gives back (-) the oldest place of an address.
  struct Step {
    char action;
    std::string address;
    bool admitted;  // for '+'
  };
  const std::vector<Step> steps = {
      {'+', "192.168.1.20", true},
      {'+', "192.168.1.20", true},
      {'+', "192.168.1.20", false},     // the address's cap
      {'+', "::ffff:192.168.1.20", false},  // the same client seen by a dual-stack listener
      {'+', "fd00::1", true},
      {'+', "fd00::2", false},           // the cap on all; another address of the /64 is another client
      {'-', "192.168.1.20", true},
      {'+', "fd00::2", true},            // the place given back
      {'+', "192.168.1.21", false},
      {'-', "fd00::1", true},
      {'-', "fd00::2", true},
      {'+', "fe80::1%1", true},
      {'+', "fe80::1%2", true},          // the zone names our interface, not another client
      {'+', "fe80::1", false},
  };
  boost::asio::io_context io;
  auto caps = ConnectionCaps::create(2, 3, std::chrono::seconds(5), io.get_executor());
  std::map<std::string, std::list<ConnectionSlot>> held;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + " " + step.action + step.address);
    const ip::address address = ip::make_address(step.address);
    const std::string key = address.is_v6() && address.to_v6().is_v4_mapped()
                                ? ip::make_address_v4(ip::v4_mapped, address.to_v6()).to_string()
                                : step.address.substr(0, step.address.find('%'));
    if (step.action == '-') {
      ASSERT_FALSE(held[key].empty());
      held[key].pop_front();
      continue;
    }
    auto slot = caps->admit(address);
    EXPECT_EQ(slot.has_value(), step.admitted);
    if (slot) held[key].push_back(std::move(*slot));
  }
  EXPECT_EQ(caps->open(), 3u);
  EXPECT_EQ(caps->open_from(ip::make_address("fe80::1")), 2u);
  EXPECT_EQ(caps->open_from(ip::make_address("192.168.1.20")), 1u);
  held.clear();
  EXPECT_EQ(caps->open(), 0u);
  EXPECT_EQ(caps->open_from(ip::make_address("fe80::1")), 0u);
}

TEST(ConnectionCaps, ARefusalIsLoggedAtMostOncePerIntervalWithTheAddressAndTheCount) {
  support::log::Capture log;
  auto clock = std::make_shared<support::ManualClock>();
  boost::asio::io_context io;  // not run: its timer never writes
  auto caps = ConnectionCaps::create(2, 3, std::chrono::seconds(5), io.get_executor(), clock);
  std::vector<ConnectionSlot> held;
  for (int i = 0; i < 2; ++i) held.push_back(std::move(*caps->admit(ip::make_address("10.0.0.9"))));
  held.push_back(std::move(*caps->admit(ip::make_address("10.0.0.1"))));

  for (int i = 0; i < 100; ++i) EXPECT_FALSE(caps->admit(ip::make_address("10.0.0.9")));
  clock->advance(std::chrono::milliseconds(4900));
  EXPECT_FALSE(caps->admit(ip::make_address("10.0.0.9")));
  auto per_address = log.find("too many connections from one address; closing new ones");
  ASSERT_EQ(per_address.size(), 1u);
  EXPECT_EQ(per_address[0].level, support::log::Level::Warn);
  EXPECT_EQ(per_address[0].field("address"), "10.0.0.9");
  EXPECT_EQ(per_address[0].field("connections"), "2");
  EXPECT_EQ(per_address[0].field("refused"), "1");

  // Each cap's refusals have an interval of their own.
  EXPECT_FALSE(caps->admit(ip::make_address("10.0.0.2")));
  const auto total = log.find("too many connections open; closing new ones");
  ASSERT_EQ(total.size(), 1u);
  EXPECT_EQ(total[0].field("address"), "10.0.0.2");
  EXPECT_EQ(total[0].field("connections"), "3");
  EXPECT_EQ(total[0].field("refused"), "1");

  clock->advance(std::chrono::milliseconds(100));
  EXPECT_FALSE(caps->admit(ip::make_address("10.0.0.9")));
  per_address = log.find("too many connections from one address; closing new ones");
  ASSERT_EQ(per_address.size(), 2u);
  EXPECT_EQ(per_address[1].field("refused"), "101");  // every refusal since the last event
  EXPECT_EQ(log.find("too many connections open; closing new ones").size(), 1u);
}

TEST(ConnectionCaps, RefusalsHeldBackAreWrittenWhenTheIntervalEndsAndWhenTheCapsEnd) {
  support::log::Capture log;
  auto clock = std::make_shared<support::ManualClock>();
  constexpr auto interval = std::chrono::milliseconds(50);
  boost::asio::io_context io;
  auto caps = ConnectionCaps::create(1, 8, interval, io.get_executor(), clock);
  auto held = caps->admit(ip::make_address("10.0.0.9"));
  const auto refused = [&] {
    std::vector<std::string> counts;
    for (const auto& event : log.find("too many connections from one address; closing new ones"))
      counts.push_back(event.field("refused").value_or("?"));
    return counts;
  };

  // A burst, then nothing: the burst's last seven are written as the interval ends.
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(caps->admit(ip::make_address("10.0.0.9")));
  EXPECT_EQ(refused(), std::vector<std::string>{"1"});
  clock->advance(interval);
  io.run();  // until the timer has written them
  EXPECT_EQ(refused(), (std::vector<std::string>{"1", "7"}));

  // Those held when the caps end are written then.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(caps->admit(ip::make_address("10.0.0.9")));
  EXPECT_EQ(refused().size(), 2u);
  held.reset();
  caps.reset();
  EXPECT_EQ(refused(), (std::vector<std::string>{"1", "7", "3"}));
  const auto events = log.find("too many connections from one address; closing new ones");
  EXPECT_EQ(events.back().field("address"), "10.0.0.9");
  EXPECT_EQ(events.back().field("connections"), "1");
}

TEST(ConnectionCaps, APlaceOutlivesTheCapsItCameFrom) {
  std::optional<ConnectionSlot> slot;
  {
    boost::asio::io_context io;
    auto caps = ConnectionCaps::create(1, 1, std::chrono::seconds(5), io.get_executor());
    slot.emplace(std::move(*caps->admit(ip::make_address("127.0.0.1"))));
  }
  slot.reset();  // gives its place back to caps kept alive by the place itself
}

}  // namespace
}  // namespace nudgelet::service
