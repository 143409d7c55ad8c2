#include "service/http2_memory.hpp"

#include <cstdint>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "platform/os_pages.hpp"

namespace nudgelet::service {
namespace {

// Where the system gives no pages of their own (Windows), every block is the general allocator's.
const std::size_t own_blocks = platform::own_pages_available() ? 1 : 0;

bool all_bytes(const void* data, std::size_t size, unsigned char value) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i)
    if (p[i] != value) return false;
  return true;
}

TEST(Http2SessionMemory, LargeBlocksAreItsOwnAndKeepTheirContentsWhenTheyMove) {
  Http2SessionMemory memory;
  nghttp2_mem& m = *memory.allocator();
  void* small = m.malloc(100, m.mem_user_data);
  ASSERT_NE(small, nullptr);
  std::memset(small, 7, 100);
  EXPECT_EQ(memory.large_blocks(), 0u);

  // Small to large, large to larger, large to small: the bytes kept each time.
  void* p = m.realloc(small, 20000, m.mem_user_data);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(all_bytes(p, 100, 7));
  void* large = m.realloc(nullptr, 20000, m.mem_user_data);
  ASSERT_NE(large, nullptr);
  EXPECT_EQ(memory.large_blocks(), own_blocks);
  std::memset(large, 9, 20000);
  large = m.realloc(large, 40000, m.mem_user_data);
  ASSERT_NE(large, nullptr);
  EXPECT_TRUE(all_bytes(large, 20000, 9));
  EXPECT_EQ(memory.large_blocks(), own_blocks);
  void* shrunk = m.realloc(large, 50, m.mem_user_data);
  ASSERT_NE(shrunk, nullptr);
  EXPECT_TRUE(all_bytes(shrunk, 50, 9));
  EXPECT_EQ(memory.large_blocks(), 0u);

  void* zeroed = m.calloc(3, 10000, m.mem_user_data);
  ASSERT_NE(zeroed, nullptr);
  EXPECT_TRUE(all_bytes(zeroed, 30000, 0));
  EXPECT_EQ(m.calloc(std::numeric_limits<std::size_t>::max() / 2, 3, m.mem_user_data), nullptr);
  m.free(zeroed, m.mem_user_data);
  m.free(shrunk, m.mem_user_data);
  m.free(p, m.mem_user_data);
  m.free(nullptr, m.mem_user_data);
  EXPECT_EQ(memory.large_blocks(), 0u);
}

// Only the one large block of a session's creation is taken for its frame buffer: were there
// two, which one is scratch would be a guess, and nothing is given back.
TEST(Http2SessionMemory, OnlyTheOneLargeBlockOfTheCreationIsTakenForTheFrameBuffer) {
  for (const int blocks : {1, 2}) {
    SCOPED_TRACE(blocks);
    Http2SessionMemory memory;
    nghttp2_mem& m = *memory.allocator();
    void* first = m.malloc(20000, m.mem_user_data);
    void* second = blocks == 2 ? m.malloc(20000, m.mem_user_data) : nullptr;
    ASSERT_NE(first, nullptr);
    std::memset(first, 5, 20000);
    memory.session_created();
    memory.release_frame_buffer();
    const bool given_back = own_blocks == 1 && blocks == 1;  // reads as zeros once given back
    EXPECT_TRUE(all_bytes(first, 20000, given_back ? 0 : 5));
    m.free(second, m.mem_user_data);
    m.free(first, m.mem_user_data);
  }
}

}  // namespace
}  // namespace nudgelet::service
