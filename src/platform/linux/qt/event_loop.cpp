/*
 * Puts the shell's event loop on Qt's application loop. Events from the channel are queued in
 * pending_ and handed, one at a time, to the single handler, never while a handler already runs.
 * The dispatcher's aboutToBlock drains that queue and then delivers AboutToWait. A handler's exit
 * request or exception leads to finish, which closes the channel, delivers LoopExiting, releases
 * the dialog host and quits the application loop; run then rethrows any captured exception. The
 * shared alive flag is true while this object exists, so the shell can refuse a second loop.
 */
#include "platform/linux/qt/event_loop.hpp"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QApplication>
#include <QDialog>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <limits>

#include "platform/linux/qt/dialog_host.hpp"
#include "platform/linux/qt/display_loss.hpp"
#include "platform/linux/qt/end_signals.hpp"
#include "platform/linux/qt/geometry.hpp"
#include "platform/linux/qt/loop_channel.hpp"
#include "platform/linux/qt/menu.hpp"
#include "platform/linux/qt/popup_window.hpp"
#include "platform/linux/qt/tray_icon.hpp"
#include "platform/linux/qt/x_display.hpp"

namespace nudgelet::platform::linux_backend::qt {

namespace {

class QtProxy final : public EventLoopProxy {
 public:
  explicit QtProxy(std::shared_ptr<LoopChannel> channel) : channel_(std::move(channel)) {}
  // Returns false once the loop has closed its channel, so clicks posted after the end are
  // dropped.
  bool send(MenuClick click) override { return channel_->post(std::move(click)); }

 private:
  std::shared_ptr<LoopChannel> channel_;
};

// Only redraws of the given window match; other kinds of window event and other windows never
// merge.
bool is_redraw_of(const LoopEvent& event, WindowId window) {
  const auto* window_event = std::get_if<WindowEventFor>(&event);
  return window_event && window_event->window == window &&
         window_event->event.kind == WindowEvent::Kind::RedrawRequested;
}

class QtEventLoop final : public EventLoop, public ActiveLoop {
 public:
  QtEventLoop(std::shared_ptr<ClickRelay> relay, std::shared_ptr<const DisplayLostHandler> display_lost,
              const XDisplay& display, std::shared_ptr<bool> alive)
      : relay_(std::move(relay)),
        display_lost_(std::move(display_lost)),
        display_(display),
        alive_(std::move(alive)),
        receiver_(std::make_unique<QObject>()),
        wake_timer_(std::make_unique<QTimer>()),
        channel_(std::make_shared<LoopChannel>()) {
    // One single-shot timer holds one deadline at a time, and each wait_until restarts it.
    wake_timer_->setSingleShot(true);
    wake_timer_->setTimerType(Qt::PreciseTimer);
    // The timeout only has to wake the dispatcher; "about to wait" follows by itself.
    QObject::connect(wake_timer_.get(), &QTimer::timeout, receiver_.get(), [] {});
    // The channel calls back through receiver_, so enqueue runs on the thread that receiver_ lives
    // on.
    channel_->open(receiver_.get(), [this](LoopEvent event) { enqueue(std::move(event)); });
    *alive_ = true;
    expect_dialog_host();
  }

  ~QtEventLoop() override {
    if (!ran_) detach_dialog_host();  // dialogs waiting for this loop would wait for ever
    // Closing the channel before receiver_ is destroyed makes later posts return false instead of
    // targeting a freed object.
    channel_->close();
    QObject::disconnect(block_connection_);
    wake_timer_.reset();
    receiver_.reset();
    *alive_ = false;
  }

  QtEventLoop(const QtEventLoop&) = delete;
  QtEventLoop& operator=(const QtEventLoop&) = delete;

  // --- EventLoop ---
  std::shared_ptr<EventLoopProxy> proxy() override { return std::make_shared<QtProxy>(channel_); }

  support::Status run(LoopHandler handler) override {
    if (ran_) return support::fail("the event loop has already run");
    ran_ = true;
    handler_ = std::move(handler);
    running_ = true;
    attach_dialog_host(receiver_.get());
    // aboutToBlock fires each time the dispatcher is about to sleep, and that is where queued
    // events are flushed and AboutToWait is sent.
    block_connection_ = QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock,
                                         receiver_.get(), [this] { about_to_block(); });

    auto signal_watch = watch_end_signals([this](std::string_view name) { end_signal(name); });
    if (!signal_watch) return support::fail("failed to run the event loop: " + signal_watch.error().display());

    // Also around the handlers outside the toolkit's loop: a dialog runs a loop of its own.
    const DisplayLossWatch display_watch(display_lost_);
    // LoopStarted goes out before the toolkit's loop starts, and events queued by then follow at
    // once; if the handler asks to exit here, exec is never entered.
    deliver(LoopStarted{});
    drain();
    if (!finished_) QCoreApplication::exec();
    if (!finished_) finish();  // the application's loop ended by another way

    // End signals are watched only while run is active; dropping the notifier here stops their
    // delivery.
    signal_watch->reset();
    QObject::disconnect(block_connection_);
    running_ = false;
    handler_ = nullptr;
    // The handler's exception is rethrown only after the loop's state has been reset.
    if (failure_) std::rethrow_exception(failure_);
    return {};
  }

  // --- ActiveLoop ---
  void exit() override { exit_requested_ = true; }

  void wait_until(support::Instant deadline) override {
    const auto remaining = deadline - std::chrono::steady_clock::now();
    // Example: 12.3 ms remaining becomes 13 ms, rounded up so the timer does not fire before the
    // deadline. A deadline already past gives 0, and a wait beyond the int range is capped at
    // INT_MAX ms.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
    wake_timer_->start(static_cast<int>(std::clamp<decltype(ms)>(ms, 0, std::numeric_limits<int>::max())));
  }

  support::Result<std::shared_ptr<Menu>> create_menu() override { return make_menu(); }
  support::Result<std::shared_ptr<MenuItem>> create_item(std::string_view text, bool enabled) override {
    return make_item(relay_, text, enabled);
  }
  support::Result<std::shared_ptr<CheckMenuItem>> create_check_item(std::string_view text, bool enabled,
                                                                    bool checked) override {
    return make_check_item(relay_, text, enabled, checked);
  }
  support::Result<std::shared_ptr<Submenu>> create_submenu(std::string_view text, bool enabled) override {
    return make_submenu(text, enabled);
  }
  support::Result<std::shared_ptr<Separator>> create_separator() override { return make_separator(); }
  support::Result<std::unique_ptr<TrayIcon>> create_tray_icon(TrayIconSpec attributes) override {
    return make_tray_icon(std::move(attributes), display_);
  }
  support::Result<std::shared_ptr<PopupWindow>> create_popup_window(const PopupWindowAttributes& attributes) override {
    return make_popup_window(attributes, channel_, display_);
  }
  support::Result<std::unique_ptr<Framebuffer>> create_framebuffer(std::shared_ptr<PopupWindow> window) override {
    return make_framebuffer(std::move(window));
  }

  std::vector<Monitor> monitors() const override { return list_monitors(display_.screen_size()); }
  PointerButtons pointer_buttons() const override { return display_.pointer_buttons(); }
  std::optional<PhysicalPosition> cursor_position() const override { return display_.cursor_position(); }

 private:
  // From the channel, on the UI thread. A redraw already waiting for the same window is enough.
  void enqueue(LoopEvent&& event) {
    // After finish nothing more is queued, so no event reaches the handler after LoopExiting.
    if (finished_) return;
    if (const auto* window_event = std::get_if<WindowEventFor>(&event);
        window_event && window_event->event.kind == WindowEvent::Kind::RedrawRequested &&
        std::ranges::any_of(pending_, [&](const LoopEvent& e) { return is_redraw_of(e, window_event->window); })) {
      return;
    }
    pending_.push_back(std::move(event));
    drain();
  }

  // Hands queued events over, unless a handler is running (it is then done after that handler).
  void drain() {
    // Events that arrive while a handler runs stay in pending_ until the next enqueue or
    // aboutToBlock after that handler returns.
    if (!running_ || in_handler_) return;
    while (!pending_.empty() && !finished_) {
      LoopEvent event = std::move(pending_.front());
      pending_.pop_front();
      deliver(event);
    }
  }

  // Skipped while a handler runs, because a dialog's nested loop also blocks on the same
  // dispatcher.
  void about_to_block() {
    if (!running_ || in_handler_ || finished_) return;
    drain();
    if (!finished_) deliver(AboutToWait{});
  }

  void deliver(const LoopEvent& event) {
    call(event);
    // Checked after every handler call, so an exit requested inside any event ends the loop right
    // after that event.
    if (exit_requested_ && !finished_) finish();
  }

  void call(const LoopEvent& event) {
    in_handler_ = true;
    try {
      handler_(*this, event);
    } catch (...) {
      // A handler that throws ends the loop; run() passes the exception on.
      if (!failure_) failure_ = std::current_exception();
      exit_requested_ = true;
    }
    in_handler_ = false;
  }

  // Order matters: the channel is closed and the queue cleared first, so LoopExiting is the last
  // event the handler sees; QCoreApplication::exit then stops the exec in run.
  void finish() {
    finished_ = true;
    channel_->close();
    pending_.clear();
    wake_timer_->stop();
    call(LoopExiting{});
    detach_dialog_host();
    QCoreApplication::exit(0);
  }

  // Handed over like a click; a dialog that a handler is waiting on is answered No first, so
  // that the handler returns and the end follows.
  void end_signal(std::string_view name) {
    enqueue(LoopEvent{EndSignal{name}});
    if (!in_handler_) return;
    // At most eight stacked modal dialogs are rejected, one per pass, and only while the active
    // modal widget is a dialog.
    for (int i = 0; i < 8; ++i) {
      auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      if (dialog == nullptr) break;
      dialog->reject();
    }
  }

  std::shared_ptr<ClickRelay> relay_;
  std::shared_ptr<const DisplayLostHandler> display_lost_;
  const XDisplay& display_;
  std::shared_ptr<bool> alive_;
  std::unique_ptr<QObject> receiver_;
  std::unique_ptr<QTimer> wake_timer_;
  std::shared_ptr<LoopChannel> channel_;
  QMetaObject::Connection block_connection_;
  LoopHandler handler_;
  std::deque<LoopEvent> pending_;
  std::exception_ptr failure_;
  bool ran_ = false;
  bool running_ = false;
  // in_handler_ blocks nested delivery; finished_ is set once by finish and never cleared.
  bool in_handler_ = false;
  bool exit_requested_ = false;
  bool finished_ = false;
};

}  // namespace

std::unique_ptr<EventLoop> make_event_loop(std::shared_ptr<ClickRelay> relay,
                                           std::shared_ptr<const DisplayLostHandler> display_lost,
                                           const XDisplay& display, std::shared_ptr<bool> alive) {
  return std::make_unique<QtEventLoop>(std::move(relay), std::move(display_lost), display, std::move(alive));
}

}  // namespace nudgelet::platform::linux_backend::qt
