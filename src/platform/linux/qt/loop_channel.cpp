#include "platform/linux/qt/loop_channel.hpp"

#include <QMetaObject>
#include <QObject>

namespace nudgelet::platform::linux_backend::qt {

void LoopChannel::open(QObject* receiver, Sink sink) {
  std::lock_guard lock(mutex_);
  receiver_ = receiver;
  sink_ = std::move(sink);
}

void LoopChannel::close() {
  std::lock_guard lock(mutex_);
  receiver_ = nullptr;
  sink_ = nullptr;
}

bool LoopChannel::post(LoopEvent event) {
  std::lock_guard lock(mutex_);
  if (receiver_ == nullptr) return false;
  // Queued even on the UI thread itself; the call is discarded if the receiver is destroyed first.
  QMetaObject::invokeMethod(
      receiver_, [sink = sink_, event = std::move(event)] { sink(event); }, Qt::QueuedConnection);
  return true;
}

}  // namespace nudgelet::platform::linux_backend::qt
