#pragma once
// Decodes ICO (BMP or PNG entries inside) and PNG images to 8-bit RGBA. Windows uses WIC, Linux
// QImageReader; tests use a scripted fake.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace nudgelet::platform {

enum class ImageFormat { Ico, Png };

// The format named by a file's extension (".ico", ".png", compared without regard to case).
std::optional<ImageFormat> image_format_for_path(const std::filesystem::path& path);

// Width x height pixels, 4 bytes each (red, green, blue, alpha), rows top to bottom.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  bool operator==(const RgbaImage&) const = default;
};

class ImageDecoder {
 public:
  virtual ~ImageDecoder() = default;
  // Decodes `bytes` as `format`, whatever the content claims to be, at the picture's own size.
  // The error carries the decoder's text.
  virtual support::Result<RgbaImage> decode(std::string_view bytes, ImageFormat format) = 0;
};

}  // namespace nudgelet::platform
