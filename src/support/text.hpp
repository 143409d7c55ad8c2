#pragma once
// UTF-8 and Unicode helpers: validation, lossy decoding, White_Space trimming, scalar counting,
// UTF-16 conversion. Functions taking "valid UTF-8" must be given text that passed is_valid_utf8.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace nudgelet::support {

bool is_valid_utf8(std::string_view bytes);
// Invalid sequences become U+FFFD (one per maximal invalid subpart, as WHATWG/Unicode recommend).
std::string utf8_lossy(std::string_view bytes);

// Unicode White_Space: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);
std::string_view trim_white_space(std::string_view valid_utf8);
bool is_blank(std::string_view valid_utf8);

// Decodes one scalar value at `pos` of valid UTF-8 and advances `pos`.
char32_t next_scalar(std::string_view valid_utf8, std::size_t& pos);
void append_utf8(std::string& out, char32_t scalar);

std::size_t count_scalars(std::string_view valid_utf8);
// The first `n` scalar values (all of the text when it has fewer).
std::string_view take_scalars(std::string_view valid_utf8, std::size_t n);

// Equal when A-Z and a-z are taken as the same; for protocol names (headers, media types).
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

std::u16string to_utf16(std::string_view valid_utf8);
// Unpaired surrogates become U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view units);

// A path as UTF-8 text, on every platform (never the ANSI code page of path.string()).
std::string utf8(const std::filesystem::path& path);

}  // namespace nudgelet::support
