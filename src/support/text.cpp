/*
 * Checks, repairs and converts UTF-8 text. valid_sequence measures one encoded scalar against the
 * strict byte ranges of well-formed UTF-8, and is_valid_utf8 and utf8_lossy walk a string with it.
 * The decoding helpers (next_scalar, trimming, scalar counting and slicing, UTF-16 conversion)
 * read lead bits without range checks, so they depend on input that already passed is_valid_utf8.
 * append_utf8 and utf16_to_utf8_lossy go the other way, encoding scalars back into bytes.
 */
#include "support/text.hpp"

#include <algorithm>
#include <cstdint>

namespace nudgelet::support {

namespace {
// Length of the valid sequence starting at `i`, or 0 when the bytes there are not one.
// Also returns, through `maximal`, how many bytes form the maximal invalid subpart.
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t& maximal) {
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t c = b(i);
  // maximal starts at 1, so a bad lead byte, or a lead whose first continuation is out of range,
  // is skipped on its own.
  maximal = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // The second byte's range is narrowed for some leads: after E0 it must be A0..BF (no overlong
    // forms), after ED 80..9F (no surrogates), after F0 90..BF, and after F4 80..8F (nothing above
    // U+10FFFF).
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes 80..BF, the overlong leads C0 and C1, and F5..FF start no sequence.
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // A sequence cut off by the end of the text is invalid, and maximal then counts the lead plus
    // the continuations already accepted.
    if (i + k >= s.size()) return 0;
    std::uint8_t t = b(i + k);
    std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (t < l || t > h) return 0;
    // Example: E2 82 41 accepts 82 (maximal 2) and then fails on 41, so utf8_lossy emits one
    // U+FFFD for E2 82 and keeps the A.
    maximal = k + 1;
  }
  return need + 1;
}
}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0, maximal = 0;
  while (i < bytes.size()) {
    std::size_t n = valid_sequence(bytes, i, maximal);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0, maximal = 0;
  while (i < bytes.size()) {
    std::size_t n = valid_sequence(bytes, i, maximal);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // The skipped subpart is at least one byte long, so the loop always advances.
      i += maximal;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

char32_t next_scalar(std::string_view s, std::size_t& pos) {
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<std::uint8_t>(s[k])); };
  char32_t c = b(pos);
  if (c < 0x80) {
    pos += 1;
    return c;
  }
  if (c < 0xE0) {
    char32_t v = ((c & 0x1F) << 6) | (b(pos + 1) & 0x3F);
    pos += 2;
    return v;
  }
  if (c < 0xF0) {
    char32_t v = ((c & 0x0F) << 12) | ((b(pos + 1) & 0x3F) << 6) | (b(pos + 2) & 0x3F);
    pos += 3;
    return v;
  }
  char32_t v = ((c & 0x07) << 18) | ((b(pos + 1) & 0x3F) << 12) | ((b(pos + 2) & 0x3F) << 6) | (b(pos + 3) & 0x3F);
  pos += 4;
  return v;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // Example: U+00E9 gives C0|3 = C3, then 80|29 = A9.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t start = 0;
  // next_scalar advances a copy, so start stays on the first scalar that is not White_Space.
  while (start < s.size()) {
    std::size_t next = start;
    if (!is_white_space(next_scalar(s, next))) break;
    start = next;
  }
  std::size_t end = start;  // end of the last non-white-space scalar seen
  // end moves just past each non-space scalar, which drops trailing spaces. Two spaces, then ab,
  // then U+00A0 (two bytes) give start 2 and end 4, leaving ab. Text that is all space leaves end
  // equal to start, so the result is empty.
  for (std::size_t pos = start; pos < s.size();) {
    char32_t c = next_scalar(s, pos);
    if (!is_white_space(c)) end = pos;
  }
  return s.substr(start, end - start);
}

bool is_blank(std::string_view s) { return trim_white_space(s).empty(); }

std::size_t count_scalars(std::string_view s) {
  std::size_t n = 0;
  // Counts each byte that is not a continuation byte (10xxxxxx), which in valid UTF-8 is one per
  // scalar.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string_view take_scalars(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t k = 0; k < n && pos < s.size(); ++k) next_scalar(s, pos);
  return s.substr(0, pos);
}

std::u16string to_utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    char32_t c = next_scalar(s, pos);
    // Scalars above the BMP become a surrogate pair. For U+1F600, subtracting 0x10000 gives
    // 0xF600, so the pair is D800+3D = D83D and DC00+200 = DE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::string utf16_to_utf8_lossy(std::u16string_view u) {
  std::string out;
  for (std::size_t i = 0; i < u.size(); ++i) {
    char32_t c = u[i];
    // A high surrogate followed by a low one is joined: D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = U+1F600.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    append_utf8(out, c);
  }
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // The size test comes first, so std::equal never reads past the end of b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string utf8(const std::filesystem::path& path) {
  // u8string yields char8_t text, and copying it byte by byte into std::string keeps the UTF-8
  // unchanged.
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace nudgelet::support
