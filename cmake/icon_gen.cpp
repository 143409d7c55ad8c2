// Writes the executable's icon file: the built-in tray picture (src/shell/builtin_icon.hpp) at
// 16, 32, 48 and 256 pixels, each a 32-bit bitmap entry of one .ico file. Built and run on the
// build machine by cmake/windows_resources.cmake:
//   icon_gen OUT.ico
// A size other than 32 averages the picture over each pixel's area (8 x 8 samples), so 256 is an
// exact enlargement and 16 and 48 are smooth reductions.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <vector>

#include "shell/builtin_icon.hpp"

namespace {

using nudgelet::shell::builtin_icon_accent;
using nudgelet::shell::builtin_icon_background;
using nudgelet::shell::builtin_icon_is_accent;
using nudgelet::shell::builtin_icon_size;

constexpr std::uint32_t sizes[] = {16, 32, 48, 256};
constexpr std::uint32_t samples = 8;  // per axis and pixel

void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// RGBA rows top to bottom.
std::vector<std::uint8_t> picture(std::uint32_t size) {
  std::vector<std::uint8_t> rgba;
  for (std::uint32_t y = 0; y < size; ++y) {
    for (std::uint32_t x = 0; x < size; ++x) {
      std::uint32_t sum[4]{};
      for (std::uint32_t sy = 0; sy < samples; ++sy) {
        for (std::uint32_t sx = 0; sx < samples; ++sx) {
          // The sample's place in the 32-pixel picture.
          const std::uint32_t px = ((x * samples + sx) * 2 + 1) * builtin_icon_size / (size * samples * 2);
          const std::uint32_t py = ((y * samples + sy) * 2 + 1) * builtin_icon_size / (size * samples * 2);
          const auto& colour = builtin_icon_is_accent(px, py) ? builtin_icon_accent : builtin_icon_background;
          for (int c = 0; c < 4; ++c) sum[c] += colour[c];
        }
      }
      for (int c = 0; c < 4; ++c) rgba.push_back(static_cast<std::uint8_t>((sum[c] + samples * samples / 2) / (samples * samples)));
    }
  }
  return rgba;
}

// A BITMAPINFOHEADER of twice the height (colour rows, then the mask), the BGRA rows bottom to
// top, then the 1-bit AND mask, all clear: the alpha channel decides.
std::vector<std::uint8_t> bitmap_entry(std::uint32_t size) {
  const std::vector<std::uint8_t> rgba = picture(size);
  const std::uint32_t mask_row = (size + 31) / 32 * 4;
  std::vector<std::uint8_t> out;
  put32(out, 40);
  put32(out, size);
  put32(out, size * 2);
  put16(out, 1);   // planes
  put16(out, 32);  // bits per pixel
  put32(out, 0);   // BI_RGB
  put32(out, size * size * 4 + mask_row * size);
  for (int i = 0; i < 4; ++i) put32(out, 0);  // resolution, palette
  for (std::uint32_t row = size; row-- > 0;) {
    for (std::uint32_t x = 0; x < size; ++x) {
      const std::uint8_t* p = &rgba[(std::size_t{row} * size + x) * 4];
      out.insert(out.end(), {p[2], p[1], p[0], p[3]});
    }
  }
  out.resize(out.size() + std::size_t{mask_row} * size, 0);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: icon_gen OUT.ico\n");
    return 2;
  }
  constexpr std::uint32_t count = sizeof sizes / sizeof sizes[0];
  std::vector<std::vector<std::uint8_t>> entries;
  for (std::uint32_t size : sizes) entries.push_back(bitmap_entry(size));

  std::vector<std::uint8_t> file;
  put16(file, 0);
  put16(file, 1);  // an icon
  put16(file, count);
  std::uint32_t offset = 6 + 16 * count;
  for (std::uint32_t i = 0; i < count; ++i) {
    file.push_back(static_cast<std::uint8_t>(sizes[i] % 256));  // 256 is written as 0
    file.push_back(static_cast<std::uint8_t>(sizes[i] % 256));
    file.push_back(0);  // no palette
    file.push_back(0);
    put16(file, 1);
    put16(file, 32);
    put32(file, static_cast<std::uint32_t>(entries[i].size()));
    put32(file, offset);
    offset += static_cast<std::uint32_t>(entries[i].size());
  }
  for (const auto& entry : entries) file.insert(file.end(), entry.begin(), entry.end());

  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  if (!out.flush()) {
    std::fprintf(stderr, "icon_gen: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
