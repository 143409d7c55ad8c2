/*
 * Produces the tray's icon image. load_tray_icon checks the assets folder for the two custom names
 * and hands the first that exists to load_custom_icon. That function reads the file up to a size
 * limit, picks a decoder format from the path, and turns the decoded RGBA into an IconImage. When
 * neither file exists, builtin_icon_rgba paints the built-in bitmap one pixel at a time, with
 * builtin_icon_is_accent choosing each colour. Every failure comes back as an error, many naming
 * the path, rather than falling back to the built-in icon.
 */
#include "shell/tray_icon.hpp"

#include <system_error>

#include "platform/image_decoder.hpp"
#include "platform/os_files.hpp"
#include "shell/builtin_icon.hpp"
#include "shell/tray_log.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace nudgelet::shell {
namespace {

namespace fs = std::filesystem;

// Far above any icon; the assets folder is the user's, so a FIFO or a huge file may be there.
constexpr std::size_t icon_file_limit = std::size_t{16} << 20;

// "Exists" means its metadata can be read; any error counts as not existing.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  // A status read error and an explicit not_found both make the path count as absent, so the next
  // name is tried.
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
  // Four bytes per pixel for a square of builtin_icon_size on each side, so the loop below never
  // reallocates.
  rgba.reserve(std::size_t{builtin_icon_size} * builtin_icon_size * 4);
  // Rows outer and columns inner, so the bytes come out row-major, top row first.
  for (std::uint32_t y = 0; y < builtin_icon_size; ++y) {
    for (std::uint32_t x = 0; x < builtin_icon_size; ++x) {
      const auto& colour = builtin_icon_is_accent(x, y) ? builtin_icon_accent : builtin_icon_background;
      rgba.insert(rgba.end(), colour.begin(), colour.end());
    }
  }
  return rgba;
}

support::Result<platform::IconImage> load_tray_icon(platform::ImageDecoder& decoder, const fs::path& assets_dir) {
  for (const char* name : {"tray-icon.ico", "tray-icon.png"}) {
    const fs::path path = assets_dir / name;
    // The first name that exists is returned whether or not it loads, so a broken .ico hides a
    // good .png.
    if (path_exists(path)) return load_custom_icon(decoder, path);
  }
  support::log::warn(tray_log_target, "no custom tray icon found, using built-in fallback",
                     {{"assets", support::utf8(assets_dir)}});
  auto icon = platform::IconImage::from_rgba(builtin_icon_rgba(), builtin_icon_size, builtin_icon_size);
  if (!icon) return support::fail("failed to build fallback tray icon: " + icon.error().display());
  return icon;
}

}  // namespace nudgelet::shell
