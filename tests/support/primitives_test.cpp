// UUIDs, SHA-256 and shared state.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <stdexcept>

#include "support/digest.hpp"
#include "support/ids.hpp"
#include "support/shared.hpp"

namespace nudgelet::support {
namespace {

TEST(Uuid, IsVersion4LowerCaseHyphenated) {
  std::set<std::string> seen;
  // Requires the version digit 4 and a variant digit of 8, 9, a or b, all in lower case.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (int i = 0; i < 100; ++i) {
    auto id = new_uuid_v4();
    ASSERT_TRUE(id);
    EXPECT_TRUE(std::regex_match(*id, form)) << *id;
    seen.insert(*id);
  }
  // A set of 100 distinct ids shows that no two of the 100 calls repeated.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Uuid, FailingRandomSourceIsAnErrorValue) {
  // While this is in scope, the random source is replaced, and its failure comes back from
  // new_uuid_v4 as an error value carrying the same text.
  ScopedRandomSource broken([](std::span<std::byte>) -> Status { return fail("random source unavailable"); });
  auto id = new_uuid_v4();
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().display(), "random source unavailable");
}

TEST(Digest, Sha256KnownVectors) {
  // These are the known digests of the empty string and of "abc".
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  // Each byte becomes exactly two digits, so leading zeros such as 0x00 and 0x0f are kept.
  EXPECT_EQ(hex_lower(bytes), "000fa0ff");
}

TEST(Shared, ExceptionWhileHoldingPoisons) {
  Shared<int> shared(5);
  EXPECT_EQ(shared.snapshot(), 5);
  try {
    auto guard = shared.lock();
    *guard = 6;
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  // A throw while a guard is held poisons the value, and snapshot then reports nothing.
  EXPECT_EQ(shared.snapshot(), std::nullopt);
  // lock still hands out the value, the 6 written before the throw, and marks the guard as
  // poisoned.
  auto guard = shared.lock();
  EXPECT_TRUE(guard.poisoned());
  EXPECT_EQ(*guard, 6);  // still reachable for readers that use it regardless
}

TEST(Shared, CopiesShareOneValue) {
  Shared<int> a(1);
  // Copying a Shared copies the handle, so a write through b is seen through a.
  Shared<int> b = a;
  *b.lock() = 2;
  EXPECT_EQ(a.snapshot(), 2);
  EXPECT_TRUE(a.same_as(b));
}

}  // namespace
}  // namespace nudgelet::support
