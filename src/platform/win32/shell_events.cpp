/*
 * Queues what the window procedures report: events in arrival order, redraw requests at most once
 * per window, and a per-thread pointer to the running loop's queue.
 */
#include "platform/win32/shell_events.hpp"

#include <algorithm>
#include <utility>

namespace nudgelet::platform::win32 {

namespace {
thread_local ShellEvents* active_events = nullptr;
}  // namespace

void ShellEvents::request_redraw(WindowId window) {
  if (std::find(redraws_.begin(), redraws_.end(), window) == redraws_.end()) redraws_.push_back(window);
}

// Call only when has_pending() is true, because front() of an empty deque is undefined.
LoopEvent ShellEvents::take_next() {
  LoopEvent event = std::move(pending_.front());
  pending_.pop_front();
  return event;
}

std::vector<WindowId> ShellEvents::take_redraws() { return std::exchange(redraws_, {}); }

ShellEvents* active_shell_events() { return active_events; }
void set_active_shell_events(ShellEvents* events) { active_events = events; }

}  // namespace nudgelet::platform::win32
