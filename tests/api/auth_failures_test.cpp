#include "api/auth_failures.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nudgelet::api {
namespace {

using namespace std::chrono_literals;

struct AuthFailuresTest : ::testing::Test {
  support::Instant now = support::Instant{} + 1h;

  void fail(AuthFailureRecords& table, const std::string& ip, int times = 1) {
    for (int i = 0; i < times; ++i) table.count_failure(ip, now);
  }
  static bool locked(const AuthFailureRecords& table, const std::string& ip, support::Instant at) {
    const AuthFailureRecord* record = table.find(ip);
    return record && record->locked_at(at);
  }
};

TEST_F(AuthFailuresTest, SpentRecordsAreDroppedAtTheSweepOnly) {
  AuthFailureRecords table(1000, 4);  // a sweep at every 4th new address
  fail(table, "a");
  fail(table, "locked", 8);
  now += 60s;  // "a": exactly 60 s, still inside its window
  fail(table, "n1");
  fail(table, "n2");  // the 4th new address: sweep
  EXPECT_NE(table.find("a"), nullptr);
  now += 1ns;
  fail(table, "n3");
  EXPECT_NE(table.find("a"), nullptr) << "spent, but no sweep is due";
  fail(table, "n4");
  fail(table, "n5");
  fail(table, "n6");  // sweep
  EXPECT_EQ(table.find("a"), nullptr);
  EXPECT_EQ(table.find("locked"), nullptr) << "its lock and window ended together";
  EXPECT_NE(table.find("n1"), nullptr);
}

TEST_F(AuthFailuresTest, ALockKeepsItsRecordPastTheWindow) {
  AuthFailureRecords table(1000, 1);  // a sweep at every new address
  fail(table, "first");
  now += 30s;
  fail(table, "locked", 8);
  now += 31s;  // "first" is spent; the lock has 29 s to go
  fail(table, "other");
  EXPECT_EQ(table.find("first"), nullptr);
  ASSERT_TRUE(locked(table, "locked", now));
  EXPECT_EQ(table.find("locked")->failures, 8u);
}

TEST_F(AuthFailuresTest, AFullTableMakesRoomWithTheOldestWindowWithoutALock) {
  AuthFailureRecords table(4, 1000);
  fail(table, "old");
  now += 10s;
  fail(table, "middle");
  fail(table, "young");
  now += 10s;
  fail(table, "locked", 8);
  now += 41s;  // "old" began 61 s ago ...
  fail(table, "old");  // ... so it opens a new window: now the youngest
  EXPECT_EQ(table.find("old")->failures, 1u);
  now += 1s;  // nothing is spent, and "locked" holds its lock for 18 s more
  fail(table, "new");
  EXPECT_EQ(table.size(), 4u);
  EXPECT_EQ(table.find("middle"), nullptr);
  EXPECT_TRUE(locked(table, "locked", now));
  for (const char* ip : {"old", "young", "new"}) EXPECT_NE(table.find(ip), nullptr) << ip;
}

TEST_F(AuthFailuresTest, ATableFullOfLocksGivesUpTheOneEndingFirst) {
  AuthFailureRecords table(2, 1000);
  fail(table, "first", 8);
  now += 1s;
  fail(table, "second", 8);
  now += 1s;
  fail(table, "third");
  EXPECT_EQ(table.find("first"), nullptr);
  EXPECT_TRUE(locked(table, "second", now));
  EXPECT_EQ(table.find("third")->failures, 1u);
}

TEST_F(AuthFailuresTest, ASprayOfAddressesStaysWithinTheBoundAndKeepsLocks) {
  AuthFailureRecords table;
  fail(table, "fd00::1", 8);
  for (int i = 0; i < 200000; ++i) {
    fail(table, "fd00::1:" + std::to_string(i));
    if (i % 1000 == 0) now += 10ms;
  }
  EXPECT_EQ(table.size(), AuthFailureRecords::default_capacity);
  EXPECT_TRUE(locked(table, "fd00::1", now));
  EXPECT_NE(table.find("fd00::1:199999"), nullptr);

  now += 61s;  // everything is spent: the next sweep empties the table
  for (int i = 0; i < static_cast<int>(AuthFailureRecords::default_sweep_interval); ++i) fail(table, "x" + std::to_string(i));
  EXPECT_LE(table.size(), AuthFailureRecords::default_sweep_interval);
  EXPECT_EQ(table.find("fd00::1"), nullptr);
}

TEST_F(AuthFailuresTest, EraseForgetsTheAddress) {
  AuthFailureRecords table(4, 1000);
  fail(table, "a", 8);
  fail(table, "b");
  table.erase("a");
  table.erase("b");
  table.erase("never seen");
  EXPECT_TRUE(table.empty());
  fail(table, "a");
  EXPECT_EQ(table.find("a")->failures, 1u);
  EXPECT_FALSE(table.find("a")->locked_until.has_value());
}

}  // namespace
}  // namespace nudgelet::api
