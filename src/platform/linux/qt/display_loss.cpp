#include "platform/linux/qt/display_loss.hpp"

#include <QGuiApplication>
#include <QLoggingCategory>

#include <csetjmp>

#include <xcb/xcb.h>

namespace nudgelet::platform::linux_backend::qt {

namespace {

thread_local std::jmp_buf* armed = nullptr;

bool display_broken() {
  const auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 != nullptr && x11->connection() != nullptr && xcb_connection_has_error(x11->connection()) != 0;
}

}  // namespace

bool run_watching_display(void (*exec)()) {
  std::jmp_buf target;
  if (setjmp(target) != 0) {
    armed = nullptr;
    // The abandoned frames leave the toolkit's logging half-way through a message: from here on
    // it would print to standard error itself, and it has nothing more to say that matters.
    QLoggingCategory::setFilterRules(QStringLiteral("*=false"));
    return false;
  }
  armed = &target;
  exec();
  armed = nullptr;
  return true;
}

void leave_if_display_lost() {
  if (armed == nullptr || !display_broken()) return;
  std::jmp_buf* target = armed;
  armed = nullptr;
  std::longjmp(*target, 1);
}

}  // namespace nudgelet::platform::linux_backend::qt
