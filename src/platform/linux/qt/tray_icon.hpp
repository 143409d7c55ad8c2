#pragma once
// The notification-area icon on QSystemTrayIcon (the XEmbed tray when no StatusNotifier host is
// on the session bus). UI thread only.

#include <memory>

#include "platform/desktop_shell.hpp"
#include "support/error.hpp"

namespace nudgelet::platform::linux_backend::qt {

class XDisplay;

// Fails when the menu was not made by this shell. The icon shows as soon as a tray host
// docks it; before that its rectangle is unknown.
// `display` outlives the icon.
support::Result<std::unique_ptr<TrayIcon>> make_tray_icon(TrayIconSpec attributes, const XDisplay& display);

}  // namespace nudgelet::platform::linux_backend::qt
