#pragma once
// The Linux desktop: the event loop, tray icon, menus, popup window, monitors and pointer on
// Qt 6 (xcb) and Xlib, the yes/no dialog and the image decoder. A build without the desktop
// (NUDGELET_DESKTOP=OFF) has the same functions: the shell then cannot create its event loop, the
// dialog answers "could not be shown" and the decoder decodes nothing.

#include <cstddef>
#include <memory>
#include <string_view>

#include "platform/desktop_integration.hpp"
#include "platform/desktop_shell.hpp"
#include "platform/image_decoder.hpp"

namespace nudgelet::platform::linux_backend {

// Whether this build has the Qt desktop.
bool desktop_available();

// The desktop shell. Its event loop needs an X display (DISPLAY): without one, or with one that
// cannot be opened, create_event_loop fails with an error rather than the toolkit aborting. The
// toolkit's application object is made once, by the first loop, and lives as long as the shell.
std::unique_ptr<DesktopShell> make_desktop_shell();

// ICO and PNG decoding to RGBA.
std::unique_ptr<ImageDecoder> make_image_decoder();

// A yes/no warning dialog that stays on top, answered Yes by default; blocks the calling thread
// until it is answered and returns the answer. Callable from any thread: on the UI thread it
// runs its own modal loop; asked for from another thread it is shown by the UI thread's event
// loop, blocks nothing but its asker, and waits for that loop when it has not started yet.
// Answer::NotShown when it cannot be shown (the loop has ended or ends before the answer, or no
// loop is made again after one ended).
Answer show_yes_no_dialog(std::string_view caption, std::string_view text);
// The same for a warning with one OK button (also Return and Escape); Yes once it was closed.
Answer show_notice_dialog(std::string_view caption, std::string_view text);
// How many dialogs asked for from other threads wait to be shown or answered.
std::size_t dialogs_waiting();

}  // namespace nudgelet::platform::linux_backend
