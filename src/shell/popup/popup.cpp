/*
 * Places, creates and runs the pairing popup window. create_pairing_popup creates the window and
 * framebuffer, positions them with place_pairing_popup, shows the window, and then builds the
 * payload. place_pairing_popup uses monitor_rect and find_monitor_containing to choose a monitor.
 * While the popup is open, the caller passes each window event to popup_window_event_closes and
 * polls popup_clicked_outside. That poll shares the remembered button state in
 * PairingPopup::buttons_down with click_outside_popup. Geometry is computed in 64-bit and
 * saturated back to 32-bit, so sums near the limits cannot overflow.
 */
#include "shell/popup/popup.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "api/pairing.hpp"
#include "control/network.hpp"
#include "shell/popup/draw.hpp"
#include "shell/popup/payload.hpp"
#include "shell/tray_log.hpp"
#include "state/app_config.hpp"
#include "state/tls.hpp"
#include "support/log.hpp"

namespace nudgelet::shell {
namespace {

constexpr std::int64_t edge_margin = 8;  // from every monitor edge
constexpr std::int64_t icon_gap = 12;    // between the popup and the icon

// Clamps into the int32 range; for example, 2147483647 + 10 computed in 64-bit comes back as
// 2147483647.
std::int32_t saturate(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// Half away from zero, saturating at the 32-bit range; not-a-number gives 0.
std::int32_t round_saturating(double value) {
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  if (rounded >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (rounded <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(rounded);
}

// For example, half(281) is 140 and half(-5) is -2.
std::int64_t half(std::int64_t value) { return value / 2; }  // truncates toward zero

// std::clamp needs low <= high. When the monitor is narrower than the popup plus its margins, high
// falls below low, and the range collapses to [low, low], so the popup sits at the left or top
// margin.
std::int32_t clamp_between(std::int64_t value, std::int64_t low, std::int64_t high) {
  return saturate(std::clamp(value, low, std::max(high, low)));
}

// Only an up-to-down transition counts; a button that was already held at the previous reading is
// ignored.
bool any_newly_pressed(platform::PointerButtons before, platform::PointerButtons now) {
  return (now.left && !before.left) || (now.right && !before.right) || (now.middle && !before.middle);
}

// The point the popup is placed around: x is the horizontal centre to aim at, and top/bottom are
// the icon's vertical extent, which are equal when there is no icon.
struct Anchor {
  std::int32_t x = 0;
  std::int32_t top = 0;
  std::int32_t bottom = 0;
};

}  // namespace

platform::PopupWindowAttributes pairing_popup_attributes(std::optional<platform::NativeWindowHandle> owner) {
  platform::PopupWindowAttributes attributes;
  attributes.title = std::string(popup_title);
  attributes.logical_width = popup_logical_width;
  attributes.logical_height = popup_logical_height;
  attributes.resizable = false;
  attributes.decorations = false;
  attributes.visible = false;  // shown once placed
  attributes.level = platform::WindowLevel::AlwaysOnTop;
  attributes.active = true;
  attributes.drop_shadow = true;
  attributes.round_corners = true;
  attributes.owner = owner;
  return attributes;
}

MonitorRect monitor_rect(const platform::Monitor& monitor) {
  const platform::PhysicalPosition position = monitor.position.value_or(platform::PhysicalPosition{0, 0});
  const platform::PhysicalSize size = monitor.size.value_or(platform::PhysicalSize{0, 0});
  // right and bottom are exclusive; for example, x 1920 with width 2560 gives right 4480.
  return MonitorRect{position.x, position.y, saturate(std::int64_t{position.x} + size.width),
                     saturate(std::int64_t{position.y} + size.height)};
}

std::optional<platform::Monitor> find_monitor_containing(std::span<const platform::Monitor> monitors, std::int32_t x,
                                                         std::int32_t y) {
  for (const platform::Monitor& monitor : monitors) {
    const MonitorRect r = monitor_rect(monitor);
    // The test is half-open, so a point on a shared edge, such as x = 1920 between two
    // side-by-side monitors, belongs to the monitor that starts there.
    if (r.left <= x && x < r.right && r.top <= y && y < r.bottom) return monitor;
  }
  return std::nullopt;
}

platform::PhysicalPosition place_pairing_popup(std::span<const platform::Monitor> monitors,
                                               std::optional<platform::ScreenRect> icon, platform::PhysicalSize size) {
  if (monitors.empty()) return platform::PhysicalPosition{0, 0};
  const std::int64_t W = saturate(size.width);
  const std::int64_t H = saturate(size.height);

  Anchor anchor;
  // The icon's coordinates are doubles; for example, x 1800.4 with width 24 rounds to 1800, giving
  // anchor.x 1812.
  if (icon) {
    const std::int32_t x = round_saturating(icon->x);
    const std::int32_t y = round_saturating(icon->y);
    anchor.x = saturate(x + half(saturate(icon->width)));
    anchor.top = y;
    anchor.bottom = saturate(std::int64_t{y} + saturate(icon->height));
  } else {
    const MonitorRect first = monitor_rect(monitors.front());
    anchor.x = saturate(first.right - half(W) - edge_margin);
    anchor.top = anchor.bottom = saturate(first.bottom - edge_margin);
  }

  // The monitor is picked by the anchor's bottom point; if no monitor contains it, the first
  // monitor in the list is used.
  const platform::Monitor monitor =
      find_monitor_containing(monitors, anchor.x, anchor.bottom).value_or(monitors.front());
  const MonitorRect r = monitor_rect(monitor);

  // Centres the popup on the anchor, kept between the left and right margins; in the example
  // above, 1772 - 140 = 1632, which is exactly the upper bound 1920 - 280 - 8.
  const std::int32_t x =
      clamp_between(std::int64_t{anchor.x} - half(W), std::int64_t{r.left} + edge_margin, r.right - W - edge_margin);
  // The popup goes above the icon when its top stays at least edge_margin inside the monitor,
  // otherwise below the icon's bottom. Either way, the result is then clamped against both
  // margins, so a popup placed below can still be pushed back up.
  const std::int64_t above = std::int64_t{anchor.top} - H - icon_gap;
  const std::int64_t y0 = above >= std::int64_t{r.top} + edge_margin ? above : std::int64_t{anchor.bottom} + icon_gap;
  const std::int32_t y = clamp_between(y0, std::int64_t{r.top} + edge_margin, r.bottom - H - edge_margin);
  return platform::PhysicalPosition{x, y};
}

bool click_outside_popup(platform::PointerButtons& remembered, platform::PointerButtons now,
                         std::optional<platform::PhysicalPosition> cursor,
                         std::optional<platform::PhysicalPosition> outer_position, platform::PhysicalSize outer_size) {
  const bool pressed = any_newly_pressed(remembered, now);
  // The readings are stored before any early return, so a held button counts as a new press only
  // at the first reading that sees it.
  remembered = now;
  if (!pressed || !cursor || !outer_position) return false;
  const std::int32_t left = outer_position->x;
  const std::int32_t top = outer_position->y;
  const std::int32_t right = saturate(std::int64_t{left} + outer_size.width);
  const std::int32_t bottom = saturate(std::int64_t{top} + outer_size.height);
  const bool inside = left <= cursor->x && cursor->x < right && top <= cursor->y && cursor->y < bottom;
  return !inside;
}

bool popup_clicked_outside(PairingPopup& popup, const platform::ActiveLoop& loop) {
  const platform::PointerButtons now = loop.pointer_buttons();
  std::optional<platform::PhysicalPosition> cursor;
  std::optional<platform::PhysicalPosition> outer;
  // The cursor and window position are queried only when a new press is seen. buttons_down is not
  // yet updated here, so click_outside_popup repeats the same test and gets the same answer.
  if (any_newly_pressed(popup.buttons_down, now)) {
    cursor = loop.cursor_position();
    if (auto position = popup.window->outer_position()) outer = *position;
  }
  return click_outside_popup(popup.buttons_down, now, cursor, outer, popup.window->outer_size());
}

support::Result<PairingPopup> create_pairing_popup(platform::ActiveLoop& loop, const platform::NetworkAdapters& network,
                                                   platform::FileReader& files,
                                                   const std::filesystem::path& data_dir,
                                                   const state::AppConfig& config,
                                                   const api::PairingState& pairing,
                                                   std::optional<platform::ScreenRect> icon,
                                                   std::optional<platform::NativeWindowHandle> owner) {
  // The window is created first and the framebuffer for it second; a failure of either returns the
  // error before anything is shown.
  auto window = loop.create_popup_window(pairing_popup_attributes(owner));
  if (!window) return support::fail(window.error());
  auto surface = loop.create_framebuffer(*window);
  if (!surface) return support::fail(surface.error());  // the window goes with `window`

  // The position is computed from the client size before show(), so the window first appears
  // already placed.
  const std::vector<platform::Monitor> monitors = loop.monitors();
  (*window)->move_to(place_pairing_popup(monitors, icon, (*window)->client_size()));
  (*window)->show();
  (*window)->focus();
  (*window)->request_redraw();

  // From here on a failure drops the window, already shown, with the locals.
  auto identity = state::load_or_create_tls_identity(files, data_dir);
  if (!identity) return support::fail(identity.error());
  // The pairing code is issued only after the TLS identity has loaded, so a failed identity load
  // issues no code.
  auto code = api::issue_pairing_code(pairing);
  if (!code) return support::fail(code.error());

  const std::uint16_t api_port = state::parse_api_port(config);
  const std::uint16_t tls_port = config.tls_port;
  std::optional<std::string> ip;
  std::optional<std::string> mac;
  // Primary interface details supply both the address and the MAC. Otherwise only a LAN IPv4
  // address is looked up, and mac stays empty.
  if (auto details = control::primary_interface_details(network)) {
    ip = std::move(details->local_ip);
    mac = std::move(details->mac_address);
  } else {
    ip = control::detect_lan_ipv4(network);  // no loopback fallback: an unknown address stays out
  }
  // device_name is passed as an lvalue, so the by-value parameter receives a copy; the popup needs
  // the name again below.
  std::string payload = build_pairing_payload(std::move(*code), config.device_name, api_port, tls_port,
                                              std::move(identity->fingerprint), std::move(ip), std::move(mac));

  // The buttons already down at opening are stored, so a button held at that moment is not taken
  // as a new press on the first poll.
  return PairingPopup{std::move(payload), config.device_name, std::move(*window), std::move(*surface),
                      loop.pointer_buttons()};
}

bool popup_window_event_closes(PairingPopup& popup, const platform::WindowEvent& event) {
  using Kind = platform::WindowEvent::Kind;
  switch (event.kind) {
    case Kind::Resized:
      popup.window->request_redraw();
      return false;
    case Kind::CloseRequested:
    case Kind::FocusLost:
      return true;
    case Kind::KeyPressed:
      return event.escape;
    // A failed render is logged and closes the popup rather than leaving an empty window open.
    case Kind::RedrawRequested:
      if (auto rendered = render_pairing_popup(*popup.surface, popup.window->client_size(), popup.payload,
                                               popup.device_name);
          !rendered) {
        support::log::error(tray_log_target, "failed to render pairing popup", {{"error", rendered.error()}});
        return true;
      }
      return false;
    case Kind::Focused:
    case Kind::KeyReleased:
    case Kind::Other:
      return false;
  }
  // Reached only for a kind value outside the listed enumerators.
  return false;
}

}  // namespace nudgelet::shell
