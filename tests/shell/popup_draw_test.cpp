#include "shell/popup/draw.hpp"

#include <gtest/gtest.h>
#include <qrcodegen.hpp>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "shell/popup/font8x8.hpp"
#include "shell/popup/payload.hpp"

namespace nudgelet::shell {
namespace {

using qrcodegen::QrCode;

// A realistic payload of exactly `size` bytes (the name is padded to reach it).
std::string payload_of_size(std::size_t size) {
  auto build = [](std::string name) {
    return build_pairing_payload("3f2c6a1e-8d4b-4c7a-9e21-5b0d7f6a9c13", std::move(name), 7777, 7778,
                                 std::string(64, 'a'), "192.168.1.20", "AA:BB:CC:DD:EE:FF");
  };
  const std::size_t base = build("").size();
  EXPECT_LE(base, size);
  std::string payload = build(std::string(size - base, 'n'));
  EXPECT_EQ(payload.size(), size);
  return payload;
}

struct Frame {
  PopupFrame frame;
  std::uint32_t at(std::int64_t x, std::int64_t y) const {
    return frame.pixels[static_cast<std::size_t>(y * frame.width + x)];
  }
};

Frame draw(const std::string& payload, std::uint32_t width, std::uint32_t height) {
  auto frame = draw_pairing_frame(payload, "Office PC", width, height);
  EXPECT_TRUE(frame.has_value()) << (frame ? "" : frame.error().display());
  return Frame{frame ? std::move(*frame) : PopupFrame{}};
}

// Every module of the code, and the quiet zone around it, as m x m squares from (ox, oy).
void expect_qr_grid(const Frame& f, const QrCode& qr, std::int64_t ox, std::int64_t oy, std::int64_t m) {
  const int n = qr.getSize() + 8;
  int wrong = 0;
  for (int gy = 0; gy < n; ++gy) {
    for (int gx = 0; gx < n; ++gx) {
      const int mx = gx - 4;
      const int my = gy - 4;
      const bool dark = mx >= 0 && my >= 0 && mx < qr.getSize() && my < qr.getSize() && qr.getModule(mx, my);
      const std::uint32_t want = dark ? popup_colour::qr_dark : popup_colour::qr_light;
      for (std::int64_t dy = 0; dy < m; ++dy) {
        for (std::int64_t dx = 0; dx < m; ++dx) {
          if (f.at(ox + gx * m + dx, oy + gy * m + dy) != want) ++wrong;
        }
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

bool row_has(const Frame& f, std::int64_t y, std::uint32_t colour) {
  for (std::int64_t x = 0; x < f.frame.width; ++x) {
    if (f.at(x, y) == colour) return true;
  }
  return false;
}

TEST(PopupDrawTest, CompactLayoutAtDefaultSizePlacesCardSquareAndGrid) {
  const std::string payload = payload_of_size(276);
  const QrCode qr = QrCode::encodeText(payload.c_str(), QrCode::Ecc::MEDIUM);
  ASSERT_EQ(qr.getVersion(), 12);

  const Frame f = draw(payload, 280, 336);
  ASSERT_EQ(f.frame.width, 280);
  ASSERT_EQ(f.frame.height, 336);

  // Card: columns 51..228, rows 72..249, visible around the QR square.
  EXPECT_EQ(f.at(51, 72), popup_colour::card);
  EXPECT_EQ(f.at(228, 249), popup_colour::card);
  EXPECT_EQ(f.at(54, 150), popup_colour::card);
  EXPECT_NE(f.at(50, 150), popup_colour::card);
  EXPECT_NE(f.at(229, 150), popup_colour::card);
  EXPECT_NE(f.at(140, 71), popup_colour::card);
  EXPECT_NE(f.at(140, 250), popup_colour::card);
  // QR square: columns 55..224, rows 76..245, outlined, white inside.
  EXPECT_EQ(f.at(55, 76), popup_colour::outline);
  EXPECT_EQ(f.at(224, 245), popup_colour::outline);
  EXPECT_EQ(f.at(55, 200), popup_colour::outline);
  EXPECT_EQ(f.at(56, 77), popup_colour::qr_light);
  EXPECT_EQ(f.at(223, 244), popup_colour::qr_light);
  // The grid of 73 cells of 2 pixels from (67, 88): margin, quiet zone and every module.
  EXPECT_EQ(f.at(66, 87), popup_colour::qr_light);
  expect_qr_grid(f, qr, 67, 88, 2);
  EXPECT_EQ(f.at(67 + 146, 88 + 146), popup_colour::qr_light);  // past the grid, inside the margin

  // Window edge over the band, band over the gradient.
  EXPECT_EQ(f.at(0, 0), popup_colour::outline);
  EXPECT_EQ(f.at(279, 335), popup_colour::outline);
  EXPECT_EQ(f.at(1, 1), popup_colour::band);
  EXPECT_EQ(f.at(1, 3), popup_colour::band);
  EXPECT_EQ(f.at(1, 4), 0x050A0Cu);    // t = 4/335
  EXPECT_EQ(f.at(1, 334), 0x0F171Cu);  // t = 334/335

  // Text lines: title at 22 (scale 2), heading at 46, label at 68, lower lines at 256 and 272.
  EXPECT_TRUE(row_has(f, 22 + 2, popup_colour::title));
  EXPECT_FALSE(row_has(f, 21, popup_colour::title));
  EXPECT_TRUE(row_has(f, 46 + 1, popup_colour::heading));
  EXPECT_TRUE(row_has(f, 68 + 1, popup_colour::label));
  EXPECT_TRUE(row_has(f, 256 + 1, popup_colour::label));
  EXPECT_FALSE(row_has(f, 255, popup_colour::label));
  EXPECT_TRUE(row_has(f, 272 + 1, popup_colour::hint));
  EXPECT_FALSE(row_has(f, 280, popup_colour::hint));
}

TEST(PopupDrawTest, WideLayoutScalesGridAndText) {
  const std::string payload = payload_of_size(276);
  const QrCode qr = QrCode::encodeText(payload.c_str(), QrCode::Ecc::MEDIUM);
  // 350 x 420 (125 %): avail = min(286, 246) = 246, side = 219, m = 3, T = 74, qx = 65.
  const Frame f = draw(payload, 350, 420);
  EXPECT_EQ(f.at(49, 92), popup_colour::card);
  EXPECT_EQ(f.at(299, 342), popup_colour::card);
  EXPECT_NE(f.at(48, 92), popup_colour::card);
  EXPECT_NE(f.at(300, 342), popup_colour::card);
  EXPECT_EQ(f.at(53, 96), popup_colour::outline);
  EXPECT_EQ(f.at(53 + 243 - 1, 96 + 243 - 1), popup_colour::outline);
  expect_qr_grid(f, qr, 65, 108, 3);
  // Title at scale 3 (24 rows from 22), heading at scale 2 from 58, label at 88.
  EXPECT_TRUE(row_has(f, 22 + 1, popup_colour::title));
  EXPECT_TRUE(row_has(f, 22 + 23, popup_colour::title));  // the descender of 'g', font row 7
  EXPECT_FALSE(row_has(f, 22 + 24, popup_colour::title));
  EXPECT_TRUE(row_has(f, 58 + 1, popup_colour::heading));
  EXPECT_FALSE(row_has(f, 57, popup_colour::heading));
  EXPECT_TRUE(row_has(f, 88 + 1, popup_colour::label));
  EXPECT_TRUE(row_has(f, 74 + 219 + 56 + 1, popup_colour::label));
  EXPECT_TRUE(row_has(f, 74 + 219 + 72 + 1, popup_colour::hint));
}

TEST(PopupDrawTest, WideLayoutStartsAtWidth340) {
  EXPECT_FALSE(popup_layout(339, 336, 65).wide);
  EXPECT_TRUE(popup_layout(340, 336, 65).wide);
  // A window too small for the grid still gets one pixel per module.
  const PopupLayout tiny = popup_layout(20, 20, 21);
  EXPECT_EQ(tiny.side, 29);
  EXPECT_EQ(tiny.module, 1);
  EXPECT_EQ(tiny.qr_left, -5);  // (20 - 29) / 2 rounded down
}

TEST(PopupDrawTest, DegenerateSizesDrawWithoutFailing) {
  const std::string payload = payload_of_size(276);
  // One row: t = 0 (no division by zero); the edge outline covers it.
  const Frame one_row = draw(payload, 280, 1);
  ASSERT_EQ(one_row.frame.pixels.size(), 280u);
  EXPECT_EQ(one_row.at(100, 0), popup_colour::outline);
  // 0 x 0 is drawn as 1 x 1.
  const Frame empty = draw(payload, 0, 0);
  EXPECT_EQ(empty.frame.width, 1);
  EXPECT_EQ(empty.frame.height, 1);

  auto too_wide = draw_pairing_frame(payload, "PC", 0x80000000u, 10);
  ASSERT_FALSE(too_wide.has_value());
}

TEST(PopupDrawTest, PayloadBeyondVersion40FailsWithEncoderDescription) {
  auto frame = draw_pairing_frame(std::string(3000, 'x'), "PC", 280, 336);
  ASSERT_FALSE(frame.has_value());
  EXPECT_TRUE(frame.error().display().starts_with("failed to encode pairing payload as QR: "))
      << frame.error().display();
  EXPECT_GT(frame.error().display().size(), std::string_view("failed to encode pairing payload as QR: ").size());
}

TEST(PopupDrawTest, TextGlyphBitsRunLeftToRightAndScale) {
  // '\' has its top row on the left, '/' on the right; scale 2 doubles each font pixel.
  constexpr std::int32_t w = 18, h = 16;  // one cell at scale 2: 8 x 2 + 2 = 18 wide
  for (auto [text, left_top] : std::array<std::pair<std::string_view, bool>, 2>{{{"\\", true}, {"/", false}}}) {
    std::vector<std::uint32_t> px(w * h, 0);
    draw_text_centered(px, w, h, 0, text, 2, 0xABCDEF);
    // x0 = (18 - 2 * 8) / 2 = 1.
    const bool drawn_left = px[1] == 0xABCDEF && px[2] == 0xABCDEF && px[w + 1] == 0xABCDEF;
    const bool drawn_right = px[1 + 14] == 0xABCDEF || px[1 + 12] == 0xABCDEF;
    EXPECT_EQ(drawn_left, left_top) << text;
    EXPECT_EQ(drawn_right, !left_top) << text;
  }
}

TEST(PopupDrawTest, CharactersOutsideTheFontKeepTheirCellBlank) {
  constexpr std::int32_t w = 40, h = 8;
  std::vector<std::uint32_t> accented(w * h, 0), spaced(w * h, 0);
  draw_text_centered(accented, w, h, 0, "\xC3\xA9" "A", 1, 0xFFFFFF);  // é A
  draw_text_centered(spaced, w, h, 0, " A", 1, 0xFFFFFF);
  EXPECT_EQ(accented, spaced);
  EXPECT_NE(accented, std::vector<std::uint32_t>(w * h, 0));
  // Text wider than the array is clipped, not written past it.
  std::vector<std::uint32_t> small(4 * 4, 0);
  draw_text_centered(small, 4, 4, -2, "WWWW", 3, 0xFFFFFF);
  EXPECT_EQ(small.size(), 16u);
}

TEST(PopupDrawTest, OutlineIsClippedToTheArray) {
  constexpr std::int32_t w = 6, h = 5;
  std::vector<std::uint32_t> px(w * h, 0);
  draw_rect_outline(px, w, h, -1, 1, 5, 10);  // left column and bottom row fall outside
  auto at = [&](int x, int y) { return px[static_cast<std::size_t>(y * w + x)]; };
  EXPECT_EQ(at(0, 1), popup_colour::outline);  // top row, clipped at the left
  EXPECT_EQ(at(3, 1), popup_colour::outline);
  EXPECT_EQ(at(4, 1), 0u);
  EXPECT_EQ(at(3, 4), popup_colour::outline);  // right column x + w - 1 = 3
  EXPECT_EQ(at(0, 0), 0u);
  EXPECT_EQ(at(1, 3), 0u);
}

// The drawn frame as a binary PPM image.
void write_ppm(const std::filesystem::path& path, const PopupFrame& frame) {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << frame.width << ' ' << frame.height << "\n255\n";
  for (std::uint32_t p : frame.pixels) {
    const char rgb[3] = {static_cast<char>(p >> 16 & 0xFF), static_cast<char>(p >> 8 & 0xFF),
                         static_cast<char>(p & 0xFF)};
    out.write(rgb, 3);
  }
}

TEST(PopupDrawTest, ScannerReadsThePayloadBackFromTheFrame) {
#ifdef _WIN32
  GTEST_SKIP() << "zbarimg runs on the Linux build; the drawing is the same code";
#endif
  if (!std::filesystem::exists("/usr/bin/zbarimg")) GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
  const std::string payload = payload_of_size(276);
  const auto dir = std::filesystem::temp_directory_path() / ("nudgelet-popup-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (auto [width, height] : std::array<std::pair<std::uint32_t, std::uint32_t>, 2>{{{280, 336}, {350, 420}}}) {
    const Frame f = draw(payload, width, height);
    const auto image = dir / ("frame-" + std::to_string(width) + ".ppm");
    write_ppm(image, f.frame);
    const std::string command = "/usr/bin/zbarimg -q --raw '" + image.string() + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string decoded;
    char buffer[512];
    while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) decoded.append(buffer, got);
    ::pclose(pipe);
    if (decoded.ends_with('\n')) decoded.pop_back();
    EXPECT_EQ(decoded, payload) << width << "x" << height;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nudgelet::shell
