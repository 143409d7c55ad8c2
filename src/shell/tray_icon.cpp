#include "shell/tray_icon.hpp"

#include <array>
#include <system_error>

#include "platform/image_decoder.hpp"
#include "platform/os_files.hpp"
#include "shell/tray_log.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace nudgelet::shell {
namespace {

namespace fs = std::filesystem;

// Far above any icon; the assets folder is the user's, so a FIFO or a huge file may be there.
constexpr std::size_t icon_file_limit = std::size_t{16} << 20;

constexpr std::array<std::uint8_t, 4> background{0xF8, 0xFB, 0xFF, 0xFF};
constexpr std::array<std::uint8_t, 4> accent{0x08, 0x91, 0xB2, 0xFF};

struct CutOut {
  std::uint32_t x0, x1, y0, y1;  // inclusive
};
constexpr std::array<CutOut, 4> cut_outs{{
    {6, 10, 7, 24},   // left bar
    {21, 25, 7, 24},  // right bar
    {11, 14, 14, 24}, // left inner block
    {17, 20, 14, 24}, // right inner block
}};

bool is_accent(std::uint32_t x, std::uint32_t y) {
  if (x < 2 || x > 29 || y < 2 || y > 29) return false;
  for (const CutOut& c : cut_outs)
    if (x >= c.x0 && x <= c.x1 && y >= c.y0 && y <= c.y1) return false;
  return true;
}

// "Exists" means its metadata can be read; any error counts as not existing.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

support::Result<platform::IconImage> load_custom_icon(platform::ImageDecoder& decoder, const fs::path& path) {
  support::log::info(tray_log_target, "loading tray icon from assets", {{"path", support::utf8(path)}});
  auto bytes = platform::read_file(path, icon_file_limit);
  if (!bytes) return support::fail(bytes.error());
  const auto format = platform::image_format_for_path(path);
  if (!format) return support::fail("unsupported tray icon file " + support::utf8(path));
  auto image = decoder.decode(*bytes, *format);
  if (!image) return support::fail(image.error());
  auto icon = platform::IconImage::from_rgba(std::move(image->rgba), image->width, image->height);
  if (!icon) return support::fail("invalid tray icon data in " + support::utf8(path) + ": " + icon.error().display());
  return icon;
}

}  // namespace

std::vector<std::uint8_t> builtin_icon_rgba() {
  std::vector<std::uint8_t> rgba;
  rgba.reserve(std::size_t{builtin_icon_size} * builtin_icon_size * 4);
  for (std::uint32_t y = 0; y < builtin_icon_size; ++y) {
    for (std::uint32_t x = 0; x < builtin_icon_size; ++x) {
      const auto& colour = is_accent(x, y) ? accent : background;
      rgba.insert(rgba.end(), colour.begin(), colour.end());
    }
  }
  return rgba;
}

support::Result<platform::IconImage> load_tray_icon(platform::ImageDecoder& decoder, const fs::path& assets_dir) {
  for (const char* name : {"tray-icon.ico", "tray-icon.png"}) {
    const fs::path path = assets_dir / name;
    if (path_exists(path)) return load_custom_icon(decoder, path);
  }
  support::log::warn(tray_log_target, "no custom tray icon found, using built-in fallback",
                     {{"assets", support::utf8(assets_dir)}});
  auto icon = platform::IconImage::from_rgba(builtin_icon_rgba(), builtin_icon_size, builtin_icon_size);
  if (!icon) return support::fail("failed to build fallback tray icon: " + icon.error().display());
  return icon;
}

}  // namespace nudgelet::shell
