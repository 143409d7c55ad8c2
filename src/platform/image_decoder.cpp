/*
 * Maps a file's extension to the image format it names, ignoring case.
 */
#include "platform/image_decoder.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include "support/text.hpp"

namespace nudgelet::platform {

std::optional<ImageFormat> image_format_for_path(const std::filesystem::path& path) {
  std::string ext = support::utf8(path.extension());
  // The lambda takes unsigned char so tolower never gets a negative value, turning ".PNG" into
  // ".png".
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext == ".ico") return ImageFormat::Ico;
  if (ext == ".png") return ImageFormat::Png;
  return std::nullopt;
}

}  // namespace nudgelet::platform
