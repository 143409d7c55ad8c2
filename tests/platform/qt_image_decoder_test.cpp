// The Qt image decoder on PNG and ICO files that the test writes itself: pixels come back as
// exact RGBA, and the format the caller names decides, whatever the bytes are.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/linux/desktop_backend.hpp"
#include "support/temp_dir.hpp"

namespace nudgelet::testing {
namespace {

using platform::ImageFormat;
using platform::RgbaImage;

// Writes the low 16 bits of `v`, low byte first, as ICO and BMP fields need; higher bits are
// dropped.
void put_u16_le(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put_u32_le(std::string& out, std::uint32_t v) {
  put_u16_le(out, v & 0xFFFF);
  put_u16_le(out, v >> 16);
}
// PNG lengths, sizes and checksums are big-endian, most significant byte first.
void put_u32_be(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// The CRC-32 that PNG puts after each chunk, computed one bit at a time.
std::uint32_t crc32(const std::string& bytes) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (unsigned char b : bytes) {
    crc ^= b;
    // `0u - (crc & 1u)` is all ones when the low bit is set and zero otherwise, so the polynomial
    // is XORed in only on a set bit.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A PNG of 8-bit RGBA pixels, its image data in uncompressed deflate blocks.
std::string make_png(const RgbaImage& image) {
  // Each row is a filter byte followed by width × 4 bytes; the 3 × 2 sample gives 2 × (1 + 12) =
  // 26 raw bytes.
  std::string raw;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    raw.push_back('\0');  // filter: none
    raw.append(reinterpret_cast<const char*>(image.rgba.data()) + std::size_t{y} * image.width * 4, image.width * 4);
  }
  std::string zlib = "\x78\x01";
  // Adler-32 over the uncompressed data, as the zlib stream ends with it.
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  // Stored deflate blocks hold at most 65535 bytes. The `at == 0` term makes an empty image still
  // produce one block; the 26-byte sample fits in a single final block.
  for (std::size_t at = 0; at < raw.size() || at == 0; at += 65535) {
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
    // The first byte of each block is 1 only on the last block and 0 on the others.
    zlib.push_back(at + n >= raw.size() ? '\x01' : '\x00');
    put_u16_le(zlib, static_cast<std::uint32_t>(n));
    // The length is followed by its ones' complement, which a decoder checks against it.
    put_u16_le(zlib, static_cast<std::uint32_t>(~n & 0xFFFF));
    zlib.append(raw, at, n);
    if (raw.empty()) break;
  }
  put_u32_be(zlib, (b << 16) | a);

  std::string png = "\x89PNG\r\n\x1a\n";
  auto chunk = [&png](const std::string& type, const std::string& data) {
    put_u32_be(png, static_cast<std::uint32_t>(data.size()));
    png += type + data;
    // The CRC covers the chunk type and data but not the length before them.
    put_u32_be(png, crc32(type + data));
  };
  std::string header;
  put_u32_be(header, image.width);
  put_u32_be(header, image.height);
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter set, no interlace
  chunk("IHDR", header);
  chunk("IDAT", zlib);
  chunk("IEND", "");
  return png;
}

// A 32-bit BMP entry: BITMAPINFOHEADER with the doubled height, BGRA rows bottom-up, an AND mask.
std::string make_bmp_entry(const RgbaImage& image) {
  // The 40-byte header starts with its own size. The height is doubled because an ICO bitmap
  // stacks the colour rows and the AND mask. The six zero fields leave compression, sizes,
  // resolution and palette counts unset.
  std::string bmp;
  put_u32_le(bmp, 40);
  put_u32_le(bmp, image.width);
  put_u32_le(bmp, image.height * 2);
  put_u16_le(bmp, 1);
  put_u16_le(bmp, 32);
  for (int i = 0; i < 6; ++i) put_u32_le(bmp, 0);
  // BMP rows run bottom-up, so y counts down from height − 1 to 0. Each pixel is written in the
  // order blue, green, red, alpha.
  for (std::uint32_t y = image.height; y-- > 0;) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const std::uint8_t* p = &image.rgba[(std::size_t{y} * image.width + x) * 4];
      bmp.push_back(static_cast<char>(p[2]));
      bmp.push_back(static_cast<char>(p[1]));
      bmp.push_back(static_cast<char>(p[0]));
      bmp.push_back(static_cast<char>(p[3]));
    }
  }
  // The AND mask has one bit per pixel, each row padded to 32 bits; a width of 3 gives (3 + 31) /
  // 32 × 4 = 4 bytes per row. All zeros leaves the alpha channel to decide transparency.
  const std::size_t mask_row = (image.width + 31) / 32 * 4;
  bmp.append(mask_row * image.height, '\0');
  return bmp;
}

// Writes a six-byte directory with type 1 (icon) and one image, then a 16-byte entry. Width and
// height take one byte each here. The image data is placed at offset 22, the size of those two
// parts together.
std::string make_ico(const RgbaImage& image, const std::string& entry) {
  std::string ico;
  put_u16_le(ico, 0);
  put_u16_le(ico, 1);
  put_u16_le(ico, 1);
  ico.push_back(static_cast<char>(image.width));
  ico.push_back(static_cast<char>(image.height));
  ico.push_back('\0');
  ico.push_back('\0');
  put_u16_le(ico, 1);
  put_u16_le(ico, 32);
  put_u32_le(ico, static_cast<std::uint32_t>(entry.size()));
  put_u32_le(ico, 22);
  return ico + entry;
}

// Three by two pixels: opaque colours, a half-transparent one and a fully transparent black.
RgbaImage sample() {
  // Premultiplied storage differs from straight RGBA only on the pixel with alpha 128, so the test
  // can see any lossy conversion.
  return RgbaImage{3, 2, {255, 0, 0, 255,    0, 255, 0, 255,   0, 0, 255, 255,  //
                          8, 145, 178, 255,  200, 100, 50, 128, 0, 0, 0, 0}};
}

TEST(QtImageDecoder, DecodesTheNamedFormatToExactRgba) {
  if (!platform::linux_backend::desktop_available()) GTEST_SKIP() << "built without the desktop";
  auto decoder = platform::linux_backend::make_image_decoder();
  const RgbaImage image = sample();
  struct Case {
    const char* what;
    std::string bytes;
    ImageFormat format;
  };
  const std::vector<Case> cases{
      {"PNG", make_png(image), ImageFormat::Png},
      {"ICO with a PNG entry", make_ico(image, make_png(image)), ImageFormat::Ico},
  };
  for (const auto& c : cases) {
    auto decoded = decoder->decode(c.bytes, c.format);
    ASSERT_TRUE(decoded) << c.what << ": " << decoded.error().display();
    EXPECT_EQ(*decoded, image) << c.what;
  }
}

TEST(QtImageDecoder, DecodesBmpEntriesOfIcoFiles) {
  if (!platform::linux_backend::desktop_available()) GTEST_SKIP() << "built without the desktop";
  auto decoder = platform::linux_backend::make_image_decoder();
  const RgbaImage image = sample();
  auto decoded = decoder->decode(make_ico(image, make_bmp_entry(image)), ImageFormat::Ico);
  ASSERT_TRUE(decoded) << decoded.error().display();
  ASSERT_EQ(decoded->width, image.width);
  ASSERT_EQ(decoded->height, image.height);
  ASSERT_EQ(decoded->rgba.size(), image.rgba.size());
  // The toolkit keeps BMP entries premultiplied: a colour under partial alpha may be off by one.
  for (std::size_t i = 0; i < image.rgba.size(); ++i) {
    // Looks up the alpha of the pixel that byte i belongs to. Slack of 1 applies only to colour
    // bytes under partial alpha, so only the 200, 100, 50 pixel may differ.
    const int alpha = image.rgba[i / 4 * 4 + 3];
    const int slack = (i % 4 != 3 && alpha != 0 && alpha != 255) ? 1 : 0;
    EXPECT_NEAR(decoded->rgba[i], image.rgba[i], slack) << "byte " << i;
  }
}

// Each format is checked against its named type, not by what the bytes contain, so a valid file of
// the other format must fail too.
TEST(QtImageDecoder, BytesThatAreNotTheNamedFormatAreAnError) {
  if (!platform::linux_backend::desktop_available()) GTEST_SKIP() << "built without the desktop";
  auto decoder = platform::linux_backend::make_image_decoder();
  const std::string png = make_png(sample());
  struct Case {
    const char* what;
    std::string bytes;
    ImageFormat format;
  };
  const std::vector<Case> cases{
      {"a PNG file read as ICO", png, ImageFormat::Ico},
      {"an ICO file read as PNG", make_ico(sample(), make_png(sample())), ImageFormat::Png},
      {"text read as PNG", "not an image", ImageFormat::Png},
      {"nothing read as ICO", "", ImageFormat::Ico},
      {"a PNG cut short", png.substr(0, png.size() / 2), ImageFormat::Png},
  };
  for (const auto& c : cases) {
    auto decoded = decoder->decode(c.bytes, c.format);
    ASSERT_FALSE(decoded) << c.what;
    EXPECT_FALSE(decoded.error().display().empty()) << c.what;
  }
}

// Everything written to standard error (the descriptor, as libpng writes it) while `body` runs.
template <typename Body>
std::string standard_error_of(Body body) {
  TempDir dir;
  const std::string path = (dir.path() / "stderr").string();
  // Flushing first keeps output buffered before the redirect out of the file.
  std::fflush(stderr);
  // The original descriptor 2 is kept so it can be put back after `body` runs.
  const int saved = ::dup(STDERR_FILENO);
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(file, STDERR_FILENO);
  ::close(file);
  body();
  // Flushing again writes `body`'s stdio output into the file before descriptor 2 is restored.
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  return slurp(path);
}

TEST(QtImageDecoder, DamagedPictureIsAnErrorValueWithNothingOnStandardError) {
  if (!platform::linux_backend::desktop_available()) GTEST_SKIP() << "built without the desktop";
  auto decoder = platform::linux_backend::make_image_decoder();
  const std::string png = make_png(sample());
  std::string bad_crc = png;
  // The 8-byte signature plus the 4-byte length and 4-byte type put IHDR's 13 data bytes at 16–28
  // and its CRC at 29–32. Byte 30 therefore falls in that CRC, which no longer matches.
  bad_crc[30] = static_cast<char>(bad_crc[30] ^ 0x55);  // inside IHDR
  struct Case {
    const char* what;
    std::string bytes;
    ImageFormat format;
  };
  const std::vector<Case> cases{
      {"a PNG cut short", png.substr(0, png.size() - 20), ImageFormat::Png},
      {"a PNG whose header fails its check", bad_crc, ImageFormat::Png},
  };
  for (const auto& c : cases) {
    bool failed = false;
    const std::string written = standard_error_of([&] {
      failed = !decoder->decode(c.bytes, c.format).has_value();
      // The marker must be the only text captured, so any message the decoder writes would make
      // the comparison fail.
      std::fputs("after\n", stderr);  // standard error works again afterwards
    });
    EXPECT_TRUE(failed) << c.what;
    EXPECT_EQ(written, "after\n") << c.what;
  }
}

}  // namespace
}  // namespace nudgelet::testing
