/*
 * Tests the UTF-8 text helpers: validation, lossy decoding, trimming by the Unicode White_Space
 * property, counting and cutting by scalar values, UTF-16 conversion and path-to-UTF-8 conversion.
 * Each helper is checked on fixed byte strings against the expected bytes or result.
 */
#include "support/text.hpp"

#include <gtest/gtest.h>

namespace nudgelet::support {
namespace {

TEST(Text, Utf8Validation) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  // An embedded NUL byte is still valid UTF-8. The invalid cases cover a truncated sequence, an
  // overlong form, a surrogate, a value past the Unicode range and a byte that never occurs in
  // UTF-8.
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"caf\xC3\xA9", true},
      {"\xF0\x9F\x98\x80", true},
      {std::string("a\0b", 3), true},
      {"\xC3", false},              // cut off
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xFF", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Text, LossyDecodingReplacesEachMaximalInvalidPart) {
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // Two bytes of one cut-off sequence form a single maximal invalid part, so they yield one
  // replacement character, not two.
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");  // one truncated sequence, one replacement
  EXPECT_EQ(utf8_lossy("\xC3\xA9"), "\xC3\xA9");
}

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_white_space(" \t\r\nabc \xC2\xA0"), "abc");
  EXPECT_EQ(trim_white_space("\xE3\x80\x80x y\xE2\x80\xAF"), "x y");
  EXPECT_EQ(trim_white_space("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // U+200B is not White_Space
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank("\xC2\x85\xE1\x9A\x80\xE2\x80\xA8"));
  EXPECT_FALSE(is_blank(" a "));
}

TEST(Text, CountsAndCutsByScalarValues) {
  // The text is 8 bytes but 4 scalars (1 + 2 + 4 + 1 bytes), so counts must follow sequence
  // lengths, not bytes.
  std::string text = "a\xC3\xA9\xF0\x9F\x98\x80z";
  EXPECT_EQ(count_scalars(text), 4u);
  EXPECT_EQ(take_scalars(text, 3), "a\xC3\xA9\xF0\x9F\x98\x80");
  // Asking for more scalars than there are returns the whole text unchanged.
  EXPECT_EQ(take_scalars(text, 10), text);
}

TEST(Text, Utf16RoundTripAndLoneSurrogates) {
  std::u16string units = to_utf16("\xC3\xA9\xF0\x9F\x98\x80");
  // The 2-byte character is one UTF-16 unit and the 4-byte one is a surrogate pair, giving 3 units
  // with the high surrogate at index 1.
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(units[1], 0xD83D);
  EXPECT_EQ(utf16_to_utf8_lossy(units), "\xC3\xA9\xF0\x9F\x98\x80");
  // A lone surrogate that cannot be paired becomes one replacement character.
  EXPECT_EQ(utf16_to_utf8_lossy(std::u16string(1, char16_t{0xD800})), "\xEF\xBF\xBD");
}

// Characters outside any one code page (what path.string() would mangle on Windows) come out
// as UTF-8.
TEST(Text, PathsAsUtf8) {
  const std::u8string name = u8"Donn\u00E9es \u4E2D\u6587 \U0001F600.json";
  EXPECT_EQ(utf8(std::filesystem::path(name)), std::string(name.begin(), name.end()));
  // An empty path gives an empty string.
  EXPECT_EQ(utf8(std::filesystem::path()), "");
}

}  // namespace
}  // namespace nudgelet::support
