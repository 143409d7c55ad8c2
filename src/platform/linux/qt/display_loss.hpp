#pragma once
// When its X connection breaks, the toolkit logs a warning and then ends the process with exit()
// from inside its event handling, so neither the server's graceful stop nor the program's error
// path would run. The loop runs the toolkit's loop through `run_watching_display`; the toolkit's
// message handler calls `leave_if_display_lost` after each message, which, on the UI thread with
// the connection broken, jumps straight back out of the toolkit's loop (the toolkit's own frames
// in between are abandoned; the program only ends after that and never runs that loop again).

namespace nudgelet::platform::linux_backend::qt {

// Runs `exec`; false when it was left because the display went away.
bool run_watching_display(void (*exec)());
// Does not return when the display is lost while `run_watching_display` runs on this thread.
void leave_if_display_lost();

}  // namespace nudgelet::platform::linux_backend::qt
