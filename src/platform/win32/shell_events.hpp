#pragma once
// Where the window procedures of the desktop shell leave their events. Windows calls a window
// procedure from inside the message pump, from modal loops (menus, message boxes) and from calls
// such as ShowWindow; the running event loop hands the queued events to the program's handler
// afterwards, from its own loop, so a handler never runs inside a window procedure.

#include <deque>
#include <vector>

#include "platform/desktop_shell.hpp"

namespace nudgelet::platform::win32 {

class ShellEvents {
 public:
  void push(LoopEvent event) { pending_.push_back(std::move(event)); }
  // One RedrawRequested per window, however often it was asked for.
  void request_redraw(WindowId window);

  bool empty() const { return pending_.empty() && redraws_.empty(); }
  bool has_pending() const { return !pending_.empty(); }
  LoopEvent take_next();
  std::vector<WindowId> take_redraws();

 private:
  std::deque<LoopEvent> pending_;
  std::vector<WindowId> redraws_;
};

// The running loop's queue on this thread; null while no loop runs (events are then dropped).
ShellEvents* active_shell_events();
void set_active_shell_events(ShellEvents* events);

}  // namespace nudgelet::platform::win32
