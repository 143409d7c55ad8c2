#pragma once
// When its X connection breaks, the toolkit logs a warning and then ends the process with exit()
// from inside its event handling: static destructors would run while the server thread may still
// use them, and the program's error path would not run. The toolkit's message handler calls
// `end_if_display_lost` after each message instead: while the loop runs (a `DisplayLossWatch`
// exists on the calling thread) and the connection is broken, it runs the watch's handler and
// ends the process itself, the way the program ends on an error. The toolkit never gets control
// back, so nothing runs on with its state half-way.

#include <memory>

#include "platform/desktop_shell.hpp"

namespace nudgelet::platform::linux_backend::qt {

class DisplayLossWatch {
 public:
  // `before_end` is read when the display is lost; empty or unset, the process just ends.
  explicit DisplayLossWatch(std::shared_ptr<const DisplayLostHandler> before_end);
  ~DisplayLossWatch();

  DisplayLossWatch(const DisplayLossWatch&) = delete;
  DisplayLossWatch& operator=(const DisplayLossWatch&) = delete;

 private:
  friend void end_if_display_lost();
  std::shared_ptr<const DisplayLostHandler> before_end_;
  DisplayLossWatch* outer_;
};

// Does not return when the display is lost while a watch exists on this thread.
void end_if_display_lost();

}  // namespace nudgelet::platform::linux_backend::qt
