#pragma once
// The way into a running event loop: events are posted, from any thread, as queued calls on a
// receiver object that lives on the UI thread, and the loop handles them from its own queue
// afterwards. Toolkit callbacks (window events, menu clicks) therefore never run the program's
// handlers from inside the toolkit's own event handling. Once closed, posts are refused.

#include <functional>
#include <mutex>

#include "platform/desktop_shell.hpp"

class QObject;

namespace nudgelet::platform::linux_backend::qt {

class LoopChannel {
 public:
  using Sink = std::function<void(LoopEvent)>;

  // `receiver` lives on the UI thread and outlives the channel's open state; `sink` runs there.
  void open(QObject* receiver, Sink sink);
  void close();
  // False when the channel is closed (the event is dropped).
  bool post(LoopEvent event);

 private:
  std::mutex mutex_;
  QObject* receiver_ = nullptr;
  Sink sink_;
};

}  // namespace nudgelet::platform::linux_backend::qt
