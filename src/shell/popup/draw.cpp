/*
 * Renders the pairing popup in software. popup_layout turns the client size and the QR module
 * count into geometry. draw_pairing_frame encodes the payload, then paints a zero-filled
 * 0x00RRGGBB array layer by layer, each later fill covering the earlier ones, and finishes with
 * the QR modules and the text. render_pairing_popup resizes the platform framebuffer when needed
 * and presents the frame. Every primitive goes through fill_rect, which clips to the array, so
 * off-window or negative coordinates just draw less.
 */
#include "shell/popup/draw.hpp"

#include <qrcodegen.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "shell/popup/font8x8.hpp"
#include "shell/popup/labels.hpp"
#include "support/text.hpp"

namespace nudgelet::shell {
namespace {

// fit_label cuts device names longer than this to 19 characters plus "...".
constexpr std::size_t label_limit = 22;

// Fills columns [x0, x1) and rows [y0, y1), clipped to the array.
void fill_rect(std::span<std::uint32_t> pixels, std::int32_t width, std::int32_t height, std::int64_t x0,
               std::int64_t x1, std::int64_t y0, std::int64_t y1, std::uint32_t colour) {
  x0 = std::max<std::int64_t>(x0, 0);
  y0 = std::max<std::int64_t>(y0, 0);
  x1 = std::min<std::int64_t>(x1, width);
  y1 = std::min<std::int64_t>(y1, height);
  // After clamping, an empty or inverted range draws nothing; the caller must pass an array of at
  // least width x height pixels.
  if (x0 >= x1 || y0 >= y1) return;
  for (std::int64_t y = y0; y < y1; ++y) {
    auto row = pixels.begin() + static_cast<std::ptrdiff_t>(y * width);
    std::fill(row + static_cast<std::ptrdiff_t>(x0), row + static_cast<std::ptrdiff_t>(x1), colour);
  }
}

// Rounds toward negative infinity where plain division truncates: floor_half(-5) = -(6/2) = -3,
// while -5/2 = -2; floor_half(7) = 3.
std::int64_t floor_half(std::int64_t value) { return value >= 0 ? value / 2 : -((1 - value) / 2); }

std::uint32_t gradient_channel(float base, float span, float t) {
  float value = std::round(base + span * t);
  // Rounding, then clamping to 0..255, keeps each channel within one byte before it is shifted
  // into place.
  return static_cast<std::uint32_t>(std::clamp(value, 0.0f, 255.0f));
}

void draw_background(std::span<std::uint32_t> pixels, std::int32_t width, std::int32_t height) {
  for (std::int32_t row = 0; row < height; ++row) {
    // t runs from 0 on the top row to 1 on the bottom one; a one-row frame uses 0 to avoid
    // dividing by zero.
    float t = height < 2 ? 0.0f : static_cast<float>(row) / static_cast<float>(height - 1);
    // Packs R<<16 | G<<8 | B: the top row is 0x050A0C and the bottom row round(15), round(23),
    // round(28) = 0x0F171C.
    std::uint32_t colour = gradient_channel(5, 10, t) << 16 | gradient_channel(10, 13, t) << 8 |
                           gradient_channel(12, 16, t);
    fill_rect(pixels, width, height, 0, width, row, row + 1, colour);
  }
}

support::Result<qrcodegen::QrCode> encode_payload(const std::string& payload) {
  try {
    // One segment in automatic mode, level M raised when it still fits, smallest version, any mask.
    return qrcodegen::QrCode::encodeText(payload.c_str(), qrcodegen::QrCode::Ecc::MEDIUM);
  } catch (const qrcodegen::data_too_long& e) {
    return support::fail(std::string("failed to encode pairing payload as QR: ") + e.what());
  }
}

// The size W x H must fit a signed 32-bit integer each way.
support::Status check_frame_size(std::uint32_t client_width, std::uint32_t client_height) {
  // Each side is compared unsigned against INT32_MAX: 2147483647 passes and 2147483648 fails.
  constexpr auto int32_max = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
  if (client_width <= int32_max && client_height <= int32_max) return {};
  return support::fail(support::Error::custom(support::ErrorKind::InvalidInput,
                                              "framebuffer size out of range: " + std::to_string(client_width) + "x" +
                                                  std::to_string(client_height)));
}

}  // namespace

// Example, 300x400 client and 25 modules: narrow, so k = 0; grid 33; avail = min(236, 246) = 236;
// side = 236 - 5 = 231; module 7; top 54; qr_left = floor_half(69) = 34.
PopupLayout popup_layout(std::uint32_t client_width, std::uint32_t client_height, int qr_modules) {
  PopupLayout layout;
  layout.wide = client_width >= wide_layout_min_width;
  const std::int64_t k = layout.wide ? 1 : 0;
  layout.width = std::max<std::int64_t>(client_width, 1);
  layout.height = std::max<std::int64_t>(client_height, 1);
  layout.grid = std::int64_t{qr_modules} + 8;
  const std::int64_t avail = std::min(std::max<std::int64_t>(layout.width - 64, 0),
                                      std::max<std::int64_t>(layout.height - (154 + 20 * k), 0));
  // Rounding down to a multiple of the grid gives whole-pixel modules, and the floor of one grid
  // keeps module at 1 or more. In a tiny window the side can then exceed the space, and the QR is
  // clipped.
  layout.side = std::max(avail - avail % layout.grid, layout.grid);
  layout.module = std::max<std::int64_t>(layout.side / layout.grid, 1);
  layout.top = 54 + 20 * k;
  layout.qr_left = floor_half(layout.width - layout.side);  // negative only in windows narrower than n
  return layout;
}

void draw_rect_outline(std::span<std::uint32_t> pixels, std::int32_t width, std::int32_t height, std::int64_t x,
                       std::int64_t y, std::int64_t w, std::int64_t h) {
  const std::uint32_t colour = popup_colour::outline;
  fill_rect(pixels, width, height, x, x + w, y, y + 1, colour);
  fill_rect(pixels, width, height, x, x + w, y + h - 1, y + h, colour);
  fill_rect(pixels, width, height, x, x + 1, y, y + h, colour);
  // Four one-pixel strips: top, bottom, left, right; the corners are painted twice.
  fill_rect(pixels, width, height, x + w - 1, x + w, y, y + h, colour);
}

void draw_text_centered(std::span<std::uint32_t> pixels, std::int32_t width, std::int32_t height, std::int64_t y,
                        std::string_view text, std::int64_t scale, std::uint32_t colour) {
  // Invalid UTF-8 is replaced first, so the scalar count used for centring matches the cells
  // drawn.
  const std::string valid = support::utf8_lossy(text);
  const auto n = static_cast<std::int64_t>(support::count_scalars(valid));
  if (n == 0) return;
  // A line spans n cells of 8 font pixels with 1-pixel gaps: 9n - 1. "Nudgelet" at scale 2 in a
  // 300-pixel width gives 142 pixels, so x0 = 79. A negative x0 clips the text on both sides.
  const std::int64_t x0 = (std::int64_t{width} - scale * (9 * n - 1)) / 2;  // truncates toward zero
  std::size_t pos = 0;
  for (std::int64_t i = 0; pos < valid.size(); ++i) {
    const char32_t c = support::next_scalar(valid, pos);
    const auto glyph = font_glyph(c);
    // continue still advances i, so the characters after a missing glyph keep their cells.
    if (!glyph) continue;  // not in the font: the cell stays blank
    const std::int64_t cell_x = x0 + 9 * scale * i;
    for (std::int64_t r = 0; r < 8; ++r) {
      const std::uint8_t bits = (*glyph)[static_cast<std::size_t>(r)];
      for (std::int64_t b = 0; b < 8; ++b) {
        if ((bits >> b & 1) == 0) continue;
        const std::int64_t px = cell_x + b * scale;
        const std::int64_t py = y + r * scale;
        fill_rect(pixels, width, height, px, px + scale, py, py + scale, colour);
      }
    }
  }
}

support::Result<PopupFrame> draw_pairing_frame(std::string_view payload, std::string_view device_name,
                                               std::uint32_t client_width, std::uint32_t client_height) {
  // The size is checked before anything is allocated or encoded.
  if (auto fits = check_frame_size(client_width, client_height); !fits) return support::fail(fits.error());
  auto qr = encode_payload(std::string(payload));
  if (!qr) return support::fail(qr.error());
  const int modules = qr->getSize();
  const PopupLayout layout = popup_layout(client_width, client_height, modules);
  const std::int64_t k = layout.wide ? 1 : 0;
  const std::int64_t T = layout.top;
  const std::int64_t side = layout.side;
  const std::int64_t qx = layout.qr_left;
  const std::string label = fit_label(device_name, label_limit);

  PopupFrame frame;
  frame.width = static_cast<std::int32_t>(layout.width);
  frame.height = static_cast<std::int32_t>(layout.height);
  // The zero fill is fully covered by the background gradient drawn next.
  frame.pixels.assign(static_cast<std::size_t>(layout.width) * static_cast<std::size_t>(layout.height), 0);
  const std::span<std::uint32_t> px(frame.pixels);
  const std::int32_t W = frame.width;
  const std::int32_t H = frame.height;

  draw_background(px, W, H);
  // The outline then repaints row 0, leaving the band visible on rows 1 to 3.
  fill_rect(px, W, H, 0, W, 0, 4, popup_colour::band);
  draw_rect_outline(px, W, H, 0, 0, W, H);
  // The dark card reaches 16 px past the QR on each side. The white panel inside it reaches 12 px,
  // a side + 24 square whose outline is drawn next.
  fill_rect(px, W, H, qx - 16, qx + side + 16, T + 18, T + side + 50, popup_colour::card);
  fill_rect(px, W, H, qx - 12, qx + side + 12, T + 22, T + side + 46, popup_colour::qr_light);
  draw_rect_outline(px, W, H, qx - 12, T + 22, side + 24, side + 24);
  draw_text_centered(px, W, H, 22, "Nudgelet", 2 + k, popup_colour::title);
  draw_text_centered(px, W, H, 46 + 12 * k, "PAIR FROM YOUR PHONE", 1 + k, popup_colour::heading);
  draw_text_centered(px, W, H, 68 + 20 * k, label, 1, popup_colour::label);

  const std::int64_t n = layout.grid;
  const std::int64_t m = layout.module;
  const std::int64_t pad = (side - m * n) / 2;
  const std::int64_t ox = qx + pad;
  // The grid starts at (qx, T + 34), 12 px inside the white panel's top-left corner at (qx - 12, T
  // + 22).
  const std::int64_t oy = T + 34 + pad;
  for (std::int64_t gy = 0; gy < n; ++gy) {
    for (std::int64_t gx = 0; gx < n; ++gx) {
      const std::int64_t mx = gx - 4;
      const std::int64_t my = gy - 4;
      // The four outer cells on each side stay white, like the panel, forming the quiet zone.
      if (mx < 0 || my < 0 || mx >= modules || my >= modules) continue;  // quiet zone
      if (!qr->getModule(static_cast<int>(mx), static_cast<int>(my))) continue;
      fill_rect(px, W, H, ox + gx * m, ox + gx * m + m, oy + gy * m, oy + gy * m + m, popup_colour::qr_dark);
    }
  }

  // Both lines sit below the panel's bottom edge at T + side + 46, at 10 and 26 px.
  draw_text_centered(px, W, H, T + side + 56, "SCAN IN THE NUDGELET APP", 1, popup_colour::label);
  draw_text_centered(px, W, H, T + side + 72, "CLICK OUTSIDE OR PRESS ESC", 1, popup_colour::hint);
  return frame;
}

support::Status render_pairing_popup(platform::Framebuffer& surface, platform::PhysicalSize client,
                                     std::string_view payload, std::string_view device_name) {
  if (auto fits = check_frame_size(client.width, client.height); !fits) return fits;
  // Zero dimensions become 1, as in popup_layout, so the frame's pixel count matches the surface
  // size that is presented.
  const platform::PhysicalSize size{std::max<std::uint32_t>(client.width, 1), std::max<std::uint32_t>(client.height, 1)};
  if (surface.size() != size) {
    if (auto resized = surface.resize(size); !resized) return resized;
  }
  auto frame = draw_pairing_frame(payload, device_name, client.width, client.height);
  if (!frame) return support::fail(frame.error());
  return surface.present(frame->pixels);
}

}  // namespace nudgelet::shell
