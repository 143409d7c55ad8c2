#include "platform/linux/qt/display_loss.hpp"

#include <QGuiApplication>

#include <xcb/xcb.h>

#include "support/process_exit.hpp"

namespace nudgelet::platform::linux_backend::qt {

namespace {

thread_local DisplayLossWatch* active_watch = nullptr;

bool display_broken() {
  const auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 != nullptr && x11->connection() != nullptr && xcb_connection_has_error(x11->connection()) != 0;
}

}  // namespace

DisplayLossWatch::DisplayLossWatch(std::shared_ptr<const DisplayLostHandler> before_end)
    : before_end_(std::move(before_end)), outer_(active_watch) {
  active_watch = this;
}

DisplayLossWatch::~DisplayLossWatch() { active_watch = outer_; }

void end_if_display_lost() {
  if (active_watch == nullptr || !display_broken()) return;
  const std::shared_ptr<const DisplayLostHandler> before_end = active_watch->before_end_;
  active_watch = nullptr;  // a message logged by the handler must not start the end again
  const support::Error error =
      support::Error::other("failed to run the event loop: the connection to the X server was lost");
  if (before_end && *before_end) (*before_end)(error);
  support::exit_process(support::exit_status(support::fail(error)));
}

}  // namespace nudgelet::platform::linux_backend::qt
