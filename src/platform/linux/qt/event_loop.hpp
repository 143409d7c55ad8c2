#pragma once
// The event loop on the Qt application's event loop. Handlers run one at a time, never from inside
// the toolkit's own event handling: window events, menu clicks and posted clicks are queued (see
// loop_channel.hpp) and handed over from the loop's queue; "about to wait" comes from the event
// dispatcher's aboutToBlock; timed wake-ups are a single-shot precise timer. While a handler runs
// a modal loop of its own (a dialog), nothing else is handed over; it all follows afterwards.

#include <memory>

#include "platform/desktop_shell.hpp"

namespace nudgelet::platform::linux_backend::qt {

class ClickRelay;
class XDisplay;

// `display_lost` is the shell's display-lost handler, read when the display goes away while the
// loop runs (see display_loss.hpp); `alive` is true while the loop exists; `display` outlives the
// loop. UI thread only, and the Qt application must exist.
std::unique_ptr<EventLoop> make_event_loop(std::shared_ptr<ClickRelay> relay,
                                           std::shared_ptr<const DisplayLostHandler> display_lost,
                                           const XDisplay& display, std::shared_ptr<bool> alive);

}  // namespace nudgelet::platform::linux_backend::qt
