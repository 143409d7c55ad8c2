/*
 * Builds size-checked RGBA icon images and cuts tooltip text down to what the notification area
 * keeps.
 */
#include "platform/desktop_shell.hpp"

#include <fmt/format.h>

#include "support/text.hpp"

namespace nudgelet::platform {

support::Result<IconImage> IconImage::from_rgba(std::vector<std::uint8_t> rgba, std::uint32_t width,
                                                std::uint32_t height) {
  // Computed in 64 bits so large dimensions cannot wrap; 16x16 expects 1024 bytes.
  const std::uint64_t expected = std::uint64_t{width} * height * 4;
  if (width == 0 || height == 0 || expected != rgba.size()) {
    return support::fail(support::Error::custom(
        support::ErrorKind::InvalidInput,
        fmt::format("the icon dimensions ({}x{}) don't match the number of RGBA bytes supplied ({}); expected {}",
                    width, height, rgba.size(), expected)));
  }
  return IconImage(std::move(rgba), width, height);
}

std::u16string tooltip_units(std::string_view utf8_text) {
  // Invalid UTF-8 is converted lossily instead of failing, so a tooltip is always produced.
  std::u16string units = support::to_utf16(support::is_valid_utf8(utf8_text) ? std::string(utf8_text)
                                                                              : support::utf8_lossy(utf8_text));
  constexpr std::size_t keep = tooltip_max_units - 1;
  if (units.size() > keep) {
    // Example: a 200-unit text keeps 127 units, or 126 when unit 126 is a high surrogate.
    std::size_t cut = keep;
    // Never keep the first half of a surrogate pair on its own.
    if (units[cut - 1] >= 0xD800 && units[cut - 1] <= 0xDBFF) --cut;
    units.resize(cut);
  }
  return units;
}

}  // namespace nudgelet::platform
