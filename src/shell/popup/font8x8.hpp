#pragma once
// The 8x8 bitmap font of the pairing popup: the printable ASCII characters of the VGA console
// font, turned into a table at build time (cmake/font_gen.cmake).

#include <array>
#include <cstdint>
#include <optional>

namespace nudgelet::shell {

// Eight rows from the top; in each row byte, bit b set draws the pixel in column b from the left.
using Glyph = std::array<std::uint8_t, 8>;

// The glyph of a printable ASCII character (U+0020 to U+007E); none for anything else.
std::optional<Glyph> font_glyph(char32_t c);

}  // namespace nudgelet::shell
