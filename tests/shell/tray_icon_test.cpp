// The tray icon's bitmap: the custom files in the assets folder and the built-in icon.

#include "shell/tray_icon.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tray_fixture.hpp"

namespace nudgelet::shell::testing {
namespace {

using platform::ImageFormat;
using support::log::Level;

class TrayIconTest : public TrayTest {
 protected:
  // Writes the bytes unchanged into the assets folder that load_tray_icon searches.
  void write_asset(const std::string& name, const std::string& bytes) {
    std::ofstream(assets() / name, std::ios::binary) << bytes;
  }
};

std::array<std::uint8_t, 4> pixel(const platform::IconImage& icon, std::uint32_t x, std::uint32_t y) {
  // RGBA is stored row by row at four bytes per pixel; y is widened before multiplying, so on a
  // 32-wide icon (2, 1) starts at (1 * 32 + 2) * 4 = 136.
  const std::size_t at = (std::size_t{y} * icon.width() + x) * 4;
  return {icon.rgba()[at], icon.rgba()[at + 1], icon.rgba()[at + 2], icon.rgba()[at + 3]};
}

TEST_F(TrayIconTest, WithoutCustomFilesTheBuiltInIconIsDrawn) {
  auto icon = load_tray_icon(images_, assets());
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width(), 32u);
  EXPECT_EQ(icon->height(), 32u);
  // 32 x 32 pixels at four bytes each make 4096 bytes.
  EXPECT_EQ(icon->rgba().size(), 4096u);
  const std::array<std::uint8_t, 4> background{0xF8, 0xFB, 0xFF, 0xFF};
  const std::array<std::uint8_t, 4> accent{0x08, 0x91, 0xB2, 0xFF};
  for (auto [x, y] : {std::pair{0, 0}, {31, 31}, {6, 7}, {25, 24}, {11, 14}, {20, 24}, {1, 15}, {30, 2}}) {
    EXPECT_EQ(pixel(*icon, x, y), background) << x << "," << y;
  }
  for (auto [x, y] : {std::pair{2, 2}, {29, 29}, {15, 20}, {16, 10}, {11, 13}, {5, 7}, {26, 24}, {15, 25}}) {
    EXPECT_EQ(pixel(*icon, x, y), accent) << x << "," << y;
  }
  int accents = 0;
  for (std::uint32_t y = 0; y < 32; ++y)
    for (std::uint32_t x = 0; x < 32; ++x) accents += pixel(*icon, x, y) == accent;
  // 28 x 28, less the bars (2 x 5 x 18) and the inner blocks (2 x 4 x 11).
  EXPECT_EQ(accents, 28 * 28 - 2 * 5 * 18 - 2 * 4 * 11);
  auto events = logs_.find("no custom tray icon found, using built-in fallback");
  ASSERT_EQ(events.size(), 1u);
  // The fallback event names the assets folder that was searched.
  EXPECT_EQ(events[0].field("assets"), assets().string());
}

TEST_F(TrayIconTest, APngIsDecodedAtItsOwnSize) {
  // The fake decoder's image file carries its own size, so a 48 x 16 PNG stays 48 x 16.
  write_asset("tray-icon.png", fakes::FakeImageDecoder::image_file(ImageFormat::Png, 48, 16));
  auto icon = load_tray_icon(images_, assets());
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width(), 48u);
  EXPECT_EQ(icon->height(), 16u);
  auto events = logs_.find("loading tray icon from assets");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("path"), (assets() / "tray-icon.png").string());
}

// When tray-icon.ico exists it is the only file tried: its decode error is returned and the PNG is
// never decoded.
TEST_F(TrayIconTest, TheIcoFileDecidesEvenWhenItIsBroken) {
  write_asset("tray-icon.ico", "damaged");
  write_asset("tray-icon.png", fakes::FakeImageDecoder::image_file(ImageFormat::Png, 16, 16));
  auto icon = load_tray_icon(images_, assets());
  ASSERT_FALSE(icon);
  EXPECT_EQ(icon.error().display(), "The image format could not be determined (not a ICO file)");
  ASSERT_EQ(images_.calls.size(), 1u);
  EXPECT_EQ(images_.calls[0].format, ImageFormat::Ico);
}

// The format follows the file name, not the content, so PNG bytes under the .ico name are decoded
// as ICO and fail.
TEST_F(TrayIconTest, APngSavedAsIcoIsDecodedAsIco) {
  write_asset("tray-icon.ico", fakes::FakeImageDecoder::image_file(ImageFormat::Png, 16, 16));
  EXPECT_FALSE(load_tray_icon(images_, assets()));
  ASSERT_EQ(images_.calls.size(), 1u);
  EXPECT_EQ(images_.calls[0].format, ImageFormat::Ico);
}

// A folder under the .ico name is still chosen; loading is logged, then fails before the decoder
// is called.
TEST_F(TrayIconTest, AFolderNamedLikeTheIconDecidesAndFails) {
  fs::create_directory(assets() / "tray-icon.ico");
  write_asset("tray-icon.png", fakes::FakeImageDecoder::image_file(ImageFormat::Png, 16, 16));
  auto icon = load_tray_icon(images_, assets());
  ASSERT_FALSE(icon);
  EXPECT_TRUE(images_.calls.empty());
  EXPECT_TRUE(logs_.contains(Level::Info, "loading tray icon from assets"));
}

TEST_F(TrayIconTest, PixelsTheShellRefusesNameTheFile) {
  write_asset("tray-icon.png", "anything");
  // A 2 x 2 image needs 16 bytes but the decoder returns 15, so the icon data is rejected.
  images_.result = platform::RgbaImage{2, 2, std::vector<std::uint8_t>(15, 0)};
  auto icon = load_tray_icon(images_, assets());
  ASSERT_FALSE(icon);
  // rfind at position 0 is a starts-with check: the error names the file before the underlying
  // cause.
  EXPECT_EQ(icon.error().display().rfind("invalid tray icon data in " + (assets() / "tray-icon.png").string() + ": ", 0),
            0u)
      << icon.error().display();
}

}  // namespace
}  // namespace nudgelet::shell::testing
