/*
 * Fakes image decoding by parsing a text: the bytes must read as the format's name ("ICO" for Ico,
 * "PNG" otherwise), a space and <width>x<height>, and the result is a picture of that size with
 * every byte 0x7F.
 */
#include "fakes/fake_image_decoder.hpp"

#include <cstdio>

namespace nudgelet::fakes {

namespace {
const char* format_name(platform::ImageFormat format) { return format == platform::ImageFormat::Ico ? "ICO" : "PNG"; }
}  // namespace

std::string FakeImageDecoder::image_file(platform::ImageFormat format, std::uint32_t width, std::uint32_t height) {
  return std::string(format_name(format)) + " " + std::to_string(width) + "x" + std::to_string(height);
}

support::Result<platform::RgbaImage> FakeImageDecoder::decode(std::string_view bytes, platform::ImageFormat format) {
  calls.push_back(Call{std::string(bytes), format});
  if (result) return *result;
  unsigned width = 0;
  unsigned height = 0;
  char name[4] = {};
  const std::string text(bytes);
  // name holds at most three characters plus its terminator; "PNG 2x3" decoded as PNG gives a 2x3
  // picture of 24 bytes, while the same text decoded as Ico fails.
  if (std::sscanf(text.c_str(), "%3s %ux%u", name, &width, &height) != 3 || std::string(name) != format_name(format)) {
    return support::fail(std::string("The image format could not be determined (not a ") + format_name(format) +
                         " file)");
  }
  platform::RgbaImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4, 0x7F)};
  return image;
}

}  // namespace nudgelet::fakes
