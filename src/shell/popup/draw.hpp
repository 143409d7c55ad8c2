#pragma once
// Drawing of the pairing popup: one whole frame per redraw, pixel by pixel into a software
// framebuffer: gradient background, top band, the QR code of the payload on a dark card, the PC's
// name and four fixed lines in the 8x8 bitmap font.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/desktop_shell.hpp"
#include "support/error.hpp"

namespace nudgelet::shell {

// Colours, 0x00RRGGBB.
namespace popup_colour {
inline constexpr std::uint32_t band = 0x0891B2;
inline constexpr std::uint32_t outline = 0x173239;
inline constexpr std::uint32_t card = 0x0B1217;
inline constexpr std::uint32_t qr_light = 0xFFFFFF;
inline constexpr std::uint32_t qr_dark = 0x111111;
inline constexpr std::uint32_t title = 0xF8FBFF;
inline constexpr std::uint32_t heading = 0x67E8F9;
inline constexpr std::uint32_t label = 0x7F97A1;
inline constexpr std::uint32_t hint = 0x6F8791;
}  // namespace popup_colour

// Client widths from this one on get the wide layout (display scaling of 125 % and more).
inline constexpr std::uint32_t wide_layout_min_width = 340;

// One drawn frame: width x height pixels 0x00RRGGBB, row by row from the top-left.
struct PopupFrame {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint32_t> pixels;
};

// Where the parts of a frame go, for a client size and a QR code of `qr_modules` modules a side.
struct PopupLayout {
  bool wide = false;
  std::int64_t width = 0;    // W = max(client width, 1)
  std::int64_t height = 0;   // H = max(client height, 1)
  std::int64_t grid = 0;     // n: modules plus a quiet zone of 4 on each side
  std::int64_t side = 0;     // edge of the QR grid in pixels, a whole multiple of n
  std::int64_t module = 0;   // pixels per module
  std::int64_t top = 0;      // T
  std::int64_t qr_left = 0;  // qx
};
PopupLayout popup_layout(std::uint32_t client_width, std::uint32_t client_height, int qr_modules);

// Draws a whole frame for the payload and device name at this client size into a fresh
// zero-filled array. Fails when the size does not fit a signed 32-bit integer or the payload
// does not fit a QR code.
support::Result<PopupFrame> draw_pairing_frame(std::string_view payload, std::string_view device_name,
                                               std::uint32_t client_width, std::uint32_t client_height);

// Draws one frame of the open popup (its payload and device name at its window's client size)
// and presents it in its framebuffer, resizing that only when the window size changed. Logs
// nothing; the caller logs a failure and closes the popup.
support::Status render_pairing_popup(platform::Framebuffer& surface, platform::PhysicalSize client,
                                     std::string_view payload, std::string_view device_name);

// A one-pixel outline in the outline colour, clipped to the array.
void draw_rect_outline(std::span<std::uint32_t> pixels, std::int32_t width, std::int32_t height, std::int64_t x,
                       std::int64_t y, std::int64_t w, std::int64_t h);

// One line of text in the 8x8 font, horizontally centred, each font pixel a scale x scale
// square, cells 9 font pixels apart; characters the font lacks leave their cell blank.
void draw_text_centered(std::span<std::uint32_t> pixels, std::int32_t width, std::int32_t height, std::int64_t y,
                        std::string_view text, std::int64_t scale, std::uint32_t colour);

}  // namespace nudgelet::shell
