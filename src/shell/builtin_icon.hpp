#pragma once
// The built-in icon's picture, 32 x 32: an accent square with a two-pixel background frame and,
// inside it, a background figure of two tall bars joined at their lower part to two inner blocks.
// Self-contained, as the build also draws the executable's icon from it (cmake/icon_gen.cpp).

#include <array>
#include <cstdint>

namespace nudgelet::shell {

inline constexpr std::uint32_t builtin_icon_size = 32;

// RGBA.
inline constexpr std::array<std::uint8_t, 4> builtin_icon_background{0xF8, 0xFB, 0xFF, 0xFF};
inline constexpr std::array<std::uint8_t, 4> builtin_icon_accent{0x08, 0x91, 0xB2, 0xFF};

// Whether the pixel at (x, y), counted from the top left, has the accent colour.
constexpr bool builtin_icon_is_accent(std::uint32_t x, std::uint32_t y) {
  struct CutOut {
    std::uint32_t x0, x1, y0, y1;  // inclusive
  };
  constexpr std::array<CutOut, 4> cut_outs{{
      {6, 10, 7, 24},    // left bar
      {21, 25, 7, 24},   // right bar
      {11, 14, 14, 24},  // left inner block
      {17, 20, 14, 24},  // right inner block
  }};
  if (x < 2 || x > 29 || y < 2 || y > 29) return false;
  for (const CutOut& c : cut_outs)
    if (x >= c.x0 && x <= c.x1 && y >= c.y0 && y <= c.y1) return false;
  return true;
}

}  // namespace nudgelet::shell
