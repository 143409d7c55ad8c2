#pragma once
// An image decoder for tests: "decodes" a byte text of the form "RGBA <width>x<height>" into a
// picture of that size filled with one colour, and fails for anything else (or as scripted).

#include <optional>
#include <string>
#include <vector>

#include "platform/image_decoder.hpp"

namespace nudgelet::fakes {

class FakeImageDecoder final : public platform::ImageDecoder {
 public:
  support::Result<platform::RgbaImage> decode(std::string_view bytes, platform::ImageFormat format) override;

  // The bytes of a file that decodes to a width x height picture, in `format` only.
  static std::string image_file(platform::ImageFormat format, std::uint32_t width, std::uint32_t height);

  struct Call {
    std::string bytes;
    platform::ImageFormat format;
  };
  std::vector<Call> calls;
  // Replaces the result of every decode when set.
  std::optional<support::Result<platform::RgbaImage>> result;
};

}  // namespace nudgelet::fakes
