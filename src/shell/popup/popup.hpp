#pragma once
// The pairing QR popup: a small borderless always-on-top window next to the tray icon showing
// the PC's name and the QR code of a pairing payload with a freshly issued pairing code. It closes
// on Escape, a click outside, focus loss, a close request or a second choice of "QR Code".
// Everything here runs on the UI thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "api/pairing.hpp"
#include "platform/desktop_shell.hpp"
#include "platform/file_reader.hpp"
#include "platform/network_adapters.hpp"
#include "state/app_config.hpp"
#include "support/error.hpp"

namespace nudgelet::shell {

inline constexpr std::string_view popup_title = "Nudgelet Pairing";
inline constexpr double popup_logical_width = 280;
inline constexpr double popup_logical_height = 336;

// One open popup. Dropping it destroys the framebuffer and then the window: that closes it.
struct PairingPopup {
  std::string payload;      // built at opening; never changes while open
  std::string device_name;  // the configuration's device_name at opening
  std::shared_ptr<platform::PopupWindow> window;
  std::unique_ptr<platform::Framebuffer> surface;
  platform::PointerButtons buttons_down;  // at the last poll; at opening, at that moment
};

// The window attributes of the popup, owned by the tray icon's window when its handle is known.
platform::PopupWindowAttributes pairing_popup_attributes(std::optional<platform::NativeWindowHandle> owner);

// Opening after the checks of the "QR Code" action: creates the window with the framebuffer,
// places it next to the icon (its rectangle when known) and shows it, then builds the payload with
// a new pairing code of `pairing` for the configuration `config`. A failure leaves no window
// behind.
support::Result<PairingPopup> create_pairing_popup(platform::ActiveLoop& loop, const platform::NetworkAdapters& network,
                                                   platform::FileReader& files,
                                                   const std::filesystem::path& data_dir,
                                                   const state::AppConfig& config,
                                                   const api::PairingState& pairing,
                                                   std::optional<platform::ScreenRect> icon,
                                                   std::optional<platform::NativeWindowHandle> owner);

// One event of the popup's own window: a resize asks for a redraw, a redraw renders (a failure is
// logged). True when the event closes the popup: a close request, focus loss, Escape pressed or a
// failed render.
bool popup_window_event_closes(PairingPopup& popup, const platform::WindowEvent& event);

// The 16 ms poll while the popup is open: true when a button newly pressed with the cursor
// outside the popup's outer rectangle closes it. Remembers the buttons for the next poll.
bool popup_clicked_outside(PairingPopup& popup, const platform::ActiveLoop& loop);

// The rule behind the poll, for one reading: true when a button is down now that was not down at
// the previous reading and `cursor` lies outside `outer` (left <= x < left + width, top <= y < top
// + height with saturating sums counts as inside). Stores `now` as the remembered state in every
// case. An unknown cursor or outer position never closes.
bool click_outside_popup(platform::PointerButtons& remembered, platform::PointerButtons now,
                         std::optional<platform::PhysicalPosition> cursor,
                         std::optional<platform::PhysicalPosition> outer_position, platform::PhysicalSize outer_size);

// A monitor's full area in signed 32-bit physical coordinates; an unreadable position counts as
// (0, 0) and an unreadable size as 0 x 0. Sums saturate.
struct MonitorRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  bool operator==(const MonitorRect&) const = default;
};
MonitorRect monitor_rect(const platform::Monitor& monitor);

// The first monitor, in list order, with left <= x < right and top <= y < bottom.
std::optional<platform::Monitor> find_monitor_containing(std::span<const platform::Monitor> monitors, std::int32_t x,
                                                         std::int32_t y);

// Where the popup's outer top-left corner goes for a client size of `size`: next to the icon when
// its rectangle is known (above it when it fits, else below), else at the bottom right of the
// first monitor; always at least 8 pixels inside the chosen monitor's edges. (0, 0) without
// monitors.
platform::PhysicalPosition place_pairing_popup(std::span<const platform::Monitor> monitors,
                                               std::optional<platform::ScreenRect> icon, platform::PhysicalSize size);

}  // namespace nudgelet::shell
