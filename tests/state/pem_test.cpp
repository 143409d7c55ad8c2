// PEM writing and reading (RFC 7468).
#include "state/pem.hpp"

#include <gtest/gtest.h>

namespace nudgelet::state {
namespace {

std::string bytes_text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

TEST(Pem, Base64OfTheStandardVectors) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string("\xfb\xff\x00", 3), "+/8A"}};
  for (const auto& [raw, base64] : vectors) {
    std::string pem = encode_pem("X", raw);
    EXPECT_EQ(pem, "-----BEGIN X-----\r\n" + (base64.empty() ? "" : base64 + "\r\n") + "-----END X-----\r\n");
    auto block = find_first_pem_block(pem);
    ASSERT_TRUE(block) << block.error().display();
    EXPECT_EQ(block->label, "X");
    EXPECT_EQ(bytes_text(block->bytes), raw);
  }
}

TEST(Pem, LongBodiesWrapAt64AndRoundTrip) {
  std::string raw;
  for (int i = 0; i < 200; ++i) raw += static_cast<char>(i * 7);
  std::string pem = encode_pem("CERTIFICATE", raw);
  EXPECT_EQ(pem.find("\r\n", 29) - 29, 64u);  // first body line
  auto block = find_first_pem_block(pem);
  ASSERT_TRUE(block);
  EXPECT_EQ(bytes_text(block->bytes), raw);
}

TEST(Pem, ReaderFindsTheFirstBlockAndRefusesBrokenOnes) {
  EXPECT_EQ(bytes_text(find_first_pem_block("intro\r\n-----BEGIN A-----\nYWJj\n-----END A-----\n-----BEGIN B-----\nZA==\n-----END B-----\n")
                           ->bytes),
            "abc");
  // Markers not at a line start are text, white space in the body is skipped.
  auto lax = find_first_pem_block("x -----BEGIN A-----\n-----BEGIN B-----\n Y W\tJj \r\n-----END B-----");
  ASSERT_TRUE(lax);
  EXPECT_EQ(lax->label, "B");
  EXPECT_EQ(bytes_text(lax->bytes), "abc");

  for (std::string broken : {
           std::string(""),
           std::string("no block here"),
           std::string("-----BEGIN A-----\nYWJj\n"),                     // no END
           std::string("-----BEGIN A-----\nYWJj\n-----END B-----\n"),    // labels differ
           std::string("-----BEGIN A-----\nYWJ\n-----END A-----\n"),     // length not a multiple of 4
           std::string("-----BEGIN A-----\nYW=j\n-----END A-----\n"),    // padding inside
           std::string("-----BEGIN A-----\nYWJk=\n-----END A-----\n"),   // stray padding
           std::string("-----BEGIN A-----\nZh==\n-----END A-----\n"),    // non-zero trailing bits
           std::string("-----BEGIN A-----\nProc-Type: 4\n\nYWJj\n-----END A-----\n"),  // headers
       }) {
    SCOPED_TRACE(broken);
    EXPECT_FALSE(find_first_pem_block(broken));
  }
}

TEST(Pem, AllBlocksInOrder) {
  auto blocks = read_pem_blocks(encode_pem("CERTIFICATE", "one") + "between\n" + encode_pem("CERTIFICATE", "two"));
  ASSERT_TRUE(blocks);
  ASSERT_EQ(blocks->size(), 2u);
  EXPECT_EQ(bytes_text((*blocks)[1].bytes), "two");
  EXPECT_TRUE(read_pem_blocks("nothing")->empty());
}

}  // namespace
}  // namespace nudgelet::state
