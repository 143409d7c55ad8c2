// WIC decoding of ICO (BMP and PNG entries) and PNG files that the test writes itself.
#include <windows.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32/backends.hpp"

namespace nudgelet::platform::win32 {
namespace {

// A 3x2 picture with opaque, half-transparent and fully transparent pixels.
constexpr std::uint32_t width = 3, height = 2;
// RGBA bytes, one row after the other; every encoder below writes exactly these pixels, and the
// decoder must return them unchanged.
const std::vector<std::uint8_t> pixels{
    0xFF, 0x00, 0x00, 0xFF, /**/ 0x00, 0xFF, 0x00, 0x80, /**/ 0x00, 0x00, 0xFF, 0xFF,  // row 0
    0x12, 0x34, 0x56, 0xFF, /**/ 0xFE, 0xDC, 0xBA, 0x40, /**/ 0xFF, 0xFF, 0xFF, 0xFF,  // row 1
};

// Most significant byte first, as PNG stores its integers; the little-endian helpers serve the
// stored block's lengths and the ICO and BMP headers.
void put_u32_be(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}
void put_u16_le(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void put_u32_le(std::string& out, std::uint32_t v) {
  put_u16_le(out, v & 0xFFFF);
  put_u16_le(out, v >> 16);
}

// The reflected CRC-32 with polynomial 0xEDB88320, bit by bit; the mask 0u - (crc & 1u) is all
// ones when the low bit is set and zero otherwise.
std::uint32_t crc32(std::string_view data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : data) {
    crc ^= byte;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void put_chunk(std::string& png, std::string_view type, std::string_view data) {
  put_u32_be(png, static_cast<std::uint32_t>(data.size()));
  // The length counts only the data, while the CRC covers the type and the data together.
  std::string body = std::string(type) + std::string(data);
  png += body;
  put_u32_be(png, crc32(body));
}

// RGBA, 8 bits per channel, no filtering, one stored (uncompressed) deflate block.
std::string make_png() {
  std::string raw;
  for (std::uint32_t y = 0; y < height; ++y) {
    // Each row starts with its filter byte, so raw holds 2 rows of 1 + 12 bytes, 26 in all.
    raw += '\0';  // filter: none
    raw.append(reinterpret_cast<const char*>(&pixels[y * width * 4]), width * 4);
  }
  std::string zlib = "\x78\x01";
  zlib += '\x01';  // final stored block
  put_u16_le(zlib, static_cast<std::uint32_t>(raw.size()));
  // A stored block gives its length and then the complement of it: 26 and 0xFFE5.
  put_u16_le(zlib, static_cast<std::uint32_t>(~raw.size() & 0xFFFF));
  zlib += raw;
  // Adler-32 over the uncompressed data, appended big-endian after the block.
  std::uint32_t a = 1, b = 0;
  for (unsigned char byte : raw) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  put_u32_be(zlib, (b << 16) | a);

  std::string header;
  put_u32_be(header, width);
  put_u32_be(header, height);
  header += std::string("\x08\x06\x00\x00\x00", 5);
  std::string png = "\x89PNG\r\n\x1a\n";
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", zlib);
  put_chunk(png, "IEND", "");
  return png;
}

// A 32-bit BMP entry: BGRA rows from the bottom, then an all-clear AND mask.
std::string make_bmp_entry() {
  std::string dib;
  put_u32_le(dib, 40);
  put_u32_le(dib, width);
  // Icon DIBs count the colour rows and the mask rows together, hence twice the height; the
  // directory entry keeps the real height.
  put_u32_le(dib, height * 2);  // colour and mask
  put_u16_le(dib, 1);
  put_u16_le(dib, 32);
  // Six zero fields complete the 40-byte header.
  for (int i = 0; i < 6; ++i) put_u32_le(dib, 0);
  // y counts down from height - 1 to 0, so the bottom row is written first; rows of 12 bytes need
  // no padding.
  for (std::uint32_t y = height; y-- > 0;) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint8_t* p = &pixels[(y * width + x) * 4];
      dib += static_cast<char>(p[2]);
      dib += static_cast<char>(p[1]);
      dib += static_cast<char>(p[0]);
      dib += static_cast<char>(p[3]);
    }
  }
  // The mask has 1 bit per pixel, so a 3-pixel row fits in 1 byte but is padded to 4, giving 8
  // zero bytes.
  dib.append(std::size_t{4} * height, '\0');  // mask rows padded to 32 bits
  return dib;
}

std::string make_ico(const std::string& entry) {
  std::string ico;
  put_u16_le(ico, 0);
  put_u16_le(ico, 1);  // icon
  put_u16_le(ico, 1);  // one entry
  ico += static_cast<char>(width);
  ico += static_cast<char>(height);
  ico += '\0';
  ico += '\0';
  put_u16_le(ico, 1);
  put_u16_le(ico, 32);
  put_u32_le(ico, static_cast<std::uint32_t>(entry.size()));
  // The 6-byte header and one 16-byte directory entry put the image data at offset 22.
  put_u32_le(ico, 22);
  return ico + entry;
}

TEST(WindowsImageDecoder, DecodesPngAndBothKindsOfIcoToRgba) {
  auto decoder = make_image_decoder();
  const RgbaImage expected{width, height, pixels};
  struct Case {
    const char* name;
    std::string bytes;
    ImageFormat format;
  };
  for (const Case& c : {Case{"png", make_png(), ImageFormat::Png}, Case{"ico with a bmp", make_ico(make_bmp_entry()), ImageFormat::Ico},
                        Case{"ico with a png", make_ico(make_png()), ImageFormat::Ico}}) {
    auto image = decoder->decode(c.bytes, c.format);
    ASSERT_TRUE(image) << c.name << ": " << image.error().display();
    EXPECT_EQ(*image, expected) << c.name;
  }
}

TEST(WindowsImageDecoder, TheNamedFormatDecidesNotTheContent) {
  auto decoder = make_image_decoder();
  // The format argument is obeyed even when the bytes are another format, and the error names the
  // ICO format it expected.
  auto png_as_ico = decoder->decode(make_png(), ImageFormat::Ico);
  ASSERT_FALSE(png_as_ico);
  EXPECT_NE(png_as_ico.error().display().find("ICO"), std::string::npos) << png_as_ico.error().display();
  EXPECT_FALSE(decoder->decode(make_ico(make_bmp_entry()), ImageFormat::Png));
  EXPECT_FALSE(decoder->decode("not an image", ImageFormat::Png));
  EXPECT_FALSE(decoder->decode("", ImageFormat::Ico));
}

}  // namespace
}  // namespace nudgelet::platform::win32
