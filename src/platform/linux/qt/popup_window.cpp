/*
 * Builds the popup as a bare QWindow and turns its Qt events into the shell's window events, each
 * tagged with a per-process id and posted to the event loop through a shared LoopChannel.
 * make_popup_window checks the logical size, picks window flags from the attributes and wraps the
 * QWindow in QtPopupWindow, which reads and sets its place through the XDisplay in device pixels.
 * make_framebuffer accepts only such a window. The QtFramebuffer it returns keeps the window alive
 * and paints each frame into a QBackingStore. resize must come before present, and each frame must
 * hold exactly width times height pixels.
 */
#include "platform/linux/qt/popup_window.hpp"

#include <QBackingStore>
#include <QEvent>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QScreen>
#include <QWindow>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "platform/linux/qt/geometry.hpp"
#include "platform/linux/qt/loop_channel.hpp"
#include "platform/linux/qt/x_display.hpp"

namespace nudgelet::platform::linux_backend::qt {

namespace {

// Pre-increment on an atomic: the first id handed out is 1, and each call gets the next one, even
// when windows are made from several threads.
WindowId next_window_id() {
  static std::atomic<WindowId> counter{0};
  return ++counter;
}

// Turns the window's events into the shell's window events and posts them.
class PopupQWindow final : public QWindow {
 public:
  PopupQWindow(WindowId id, std::shared_ptr<LoopChannel> channel) : id_(id), channel_(std::move(channel)) {}

 protected:
  // Posts a shell event for the kinds it knows. Every event except Close still goes on to
  // QWindow::event.
  bool event(QEvent* event) override {
    using Kind = WindowEvent::Kind;
    switch (event->type()) {
      case QEvent::Resize: {
        const auto* resize = static_cast<QResizeEvent*>(event);
        post(WindowEvent{Kind::Resized, false, to_physical(resize->size(), devicePixelRatio())});
        break;
      }
      case QEvent::Close:
        // The program decides: it drops the window when it wants it closed.
        event->ignore();
        post(WindowEvent{Kind::CloseRequested});
        // Returning true without calling QWindow::event keeps Qt from closing the window itself.
        return true;
      case QEvent::FocusIn:
        post(WindowEvent{Kind::Focused});
        break;
      case QEvent::FocusOut:
        post(WindowEvent{Kind::FocusLost});
        break;
      case QEvent::KeyPress:
      case QEvent::KeyRelease: {
        const auto* key = static_cast<QKeyEvent*>(event);
        // The flag is set only for Escape; any other key is posted without saying which one it
        // was.
        post(WindowEvent{event->type() == QEvent::KeyPress ? Kind::KeyPressed : Kind::KeyReleased,
                         key->key() == Qt::Key_Escape, PhysicalSize{}});
        break;
      }
      case QEvent::Expose:
        // An Expose event also arrives when the window stops being exposed; only one that leaves
        // it visible asks for a frame.
        if (isExposed()) post(WindowEvent{Kind::RedrawRequested});
        break;
      case QEvent::UpdateRequest:
        post(WindowEvent{Kind::RedrawRequested});
        break;
      default:
        break;
    }
    return QWindow::event(event);
  }

 private:
  // The id lets the loop tell which popup an event came from.
  void post(WindowEvent event) { channel_->post(WindowEventFor{id_, event}); }

  WindowId id_;
  std::shared_ptr<LoopChannel> channel_;
};

class QtPopupWindow final : public PopupWindow {
 public:
  QtPopupWindow(WindowId id, std::unique_ptr<PopupQWindow> window, const XDisplay& display)
      : id_(id), window_(std::move(window)), display_(display) {}
  // Releases the native window before the unique_ptr deletes the QWindow object.
  ~QtPopupWindow() override { window_->destroy(); }

  WindowId id() const override { return id_; }
  PhysicalSize client_size() const override { return to_physical(window_->size(), window_->devicePixelRatio()); }
  // The window has no frame: its outer corner is its own. Where the X server knows the window
  // it tells the place in device pixels; the toolkit's scaled one may be a pixel off.
  support::Result<PhysicalPosition> outer_position() const override {
    if (auto exact = display_.window_rect(window_->winId())) {
      return PhysicalPosition{static_cast<std::int32_t>(exact->x), static_cast<std::int32_t>(exact->y)};
    }
    // The fallback used when the X server cannot give the window's place: the toolkit's frame
    // position, converted with the window's screen.
    return to_physical(window_->framePosition(), window_->screen());
  }
  PhysicalSize outer_size() const override {
    return to_physical(window_->frameGeometry().size(), window_->devicePixelRatio());
  }
  // In device pixels: at a fractional scale not every device pixel has a position of the toolkit's.
  void move_to(PhysicalPosition position) override { display_.move_window(window_->winId(), position); }
  void show() override { window_->setVisible(true); }
  void focus() override {
    // Asks for activation only when it can take effect; a hidden, minimized or already active
    // window is left alone.
    if (window_->isVisible() && window_->visibility() != QWindow::Minimized && !window_->isActive()) {
      window_->requestActivate();
    }
  }
  // requestUpdate leads to an UpdateRequest event, which event() posts as RedrawRequested.
  void request_redraw() override { window_->requestUpdate(); }

  QWindow* native() const { return window_.get(); }

 private:
  WindowId id_;
  std::unique_ptr<PopupQWindow> window_;
  const XDisplay& display_;
};

class QtFramebuffer final : public Framebuffer {
 public:
  QtFramebuffer(std::shared_ptr<PopupWindow> window, QWindow* native)
      : window_(std::move(window)), native_(native), store_(std::make_unique<QBackingStore>(native)) {}

  support::Status resize(PhysicalSize size) override {
    // Each side is capped at INT32_MAX so the int casts in present cannot overflow. For example, a
    // width of 3000000000 is rejected.
    constexpr auto limit = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
    if (size.width > limit || size.height > limit) {
      return support::fail(support::Error::custom(support::ErrorKind::InvalidInput,
                                                  fmt::format("framebuffer size {}x{} is out of range", size.width,
                                                              size.height)));
    }
    // Zero sides are accepted here; present then draws nothing.
    size_ = size;
    return {};
  }

  std::optional<PhysicalSize> size() const override { return size_; }

  support::Status present(std::span<const std::uint32_t> pixels) override {
    if (!size_) return support::fail("the framebuffer has no size yet");
    // Multiplied in 64 bits so large sides cannot wrap. For example, 1920x1080 needs 2073600
    // pixels.
    const std::uint64_t expected = std::uint64_t{size_->width} * size_->height;
    if (pixels.size() != expected) {
      return support::fail(support::Error::custom(
          support::ErrorKind::InvalidInput,
          fmt::format("the frame has {} pixels; the framebuffer of {}x{} needs {}", pixels.size(), size_->width,
                      size_->height, expected)));
    }
    // An unexposed window shows nothing; its expose event asks for a frame again.
    if (!native_->isExposed() || expected == 0) return {};

    const double ratio = native_->devicePixelRatio();
    const QSize logical = to_logical(*size_, ratio);
    const QRect area(QPoint(0, 0), logical);
    // The store is resized on every present, so the latest resize takes effect only when a frame
    // is drawn.
    store_->resize(logical);
    store_->beginPaint(area);
    QPaintDevice* device = store_->paintDevice();
    if (device == nullptr) {
      // endPaint is still called so that it pairs with beginPaint.
      store_->endPaint();
      return support::fail("the window's backing store has no paint device");
    }
    {
      // Format_RGB32 is 0xffRRGGBB; the unused top byte of 0x00RRGGBB is ignored when drawn.
      QImage frame(reinterpret_cast<const uchar*>(pixels.data()), static_cast<int>(size_->width),
                   static_cast<int>(size_->height), static_cast<qsizetype>(size_->width) * 4, QImage::Format_RGB32);
      frame.setDevicePixelRatio(ratio);
      QPainter painter(device);
      // Source mode copies the frame over what the store held instead of blending with it.
      painter.setCompositionMode(QPainter::CompositionMode_Source);
      painter.drawImage(QPoint(0, 0), frame);
    }
    // The painter was destroyed at the end of the block above, so painting is finished before
    // endPaint and flush.
    store_->endPaint();
    store_->flush(area);
    return {};
  }

 private:
  std::shared_ptr<PopupWindow> window_;  // keeps the window alive as long as its framebuffer
  QWindow* native_;
  std::unique_ptr<QBackingStore> store_;
  std::optional<PhysicalSize> size_;
};

}  // namespace

support::Result<std::shared_ptr<PopupWindow>> make_popup_window(const PopupWindowAttributes& attributes,
                                                                 std::shared_ptr<LoopChannel> channel,
                                                                 const XDisplay& display) {
  // The negated comparisons also reject NaN, because any comparison with NaN is false; zero and
  // negative sizes fail as well.
  if (!(attributes.logical_width > 0) || !(attributes.logical_height > 0) ||
      attributes.logical_width > std::numeric_limits<int>::max() ||
      attributes.logical_height > std::numeric_limits<int>::max()) {
    return support::fail(support::Error::custom(
        support::ErrorKind::InvalidInput,
        fmt::format("invalid popup window size {}x{}", attributes.logical_width, attributes.logical_height)));
  }
  const WindowId id = next_window_id();
  auto window = std::make_unique<PopupQWindow>(id, std::move(channel));
  window->setSurfaceType(QSurface::RasterSurface);
  window->setTitle(QString::fromStdString(attributes.title));

  Qt::WindowFlags flags = Qt::Window;
  // Without decorations the flags are replaced rather than added to: Qt::Window becomes Tool plus
  // Frameless. The stay-on-top and no-focus hints are added in either case.
  if (!attributes.decorations) flags = Qt::Tool | Qt::FramelessWindowHint;
  if (attributes.level == WindowLevel::AlwaysOnTop) flags |= Qt::WindowStaysOnTopHint;
  if (!attributes.active) flags |= Qt::WindowDoesNotAcceptFocus;
  window->setFlags(flags);

  const QSize size(static_cast<int>(std::lround(attributes.logical_width)),
                   static_cast<int>(std::lround(attributes.logical_height)));
  window->resize(size);
  // Pinning the minimum and maximum to the rounded size fixes it. For example, 320.4 x 240.6
  // becomes 320x241.
  if (!attributes.resizable) {
    window->setMinimumSize(size);
    window->setMaximumSize(size);
  }
  // Drop shadows and rounded corners are the compositor's business on X11; the owner window is
  // not known to Qt, so the popup is a top-level tool window.
  if (attributes.visible) window->setVisible(true);
  // QtPopupWindow takes ownership of the QWindow and destroys the native window when the last
  // shared_ptr goes.
  return std::shared_ptr<PopupWindow>(std::make_shared<QtPopupWindow>(id, std::move(window), display));
}

support::Result<std::unique_ptr<Framebuffer>> make_framebuffer(std::shared_ptr<PopupWindow> window) {
  // Any other PopupWindow implementation, or a null pointer, gives null here.
  auto* popup = dynamic_cast<QtPopupWindow*>(window.get());
  if (popup == nullptr) return support::fail("the window was not made by this desktop shell");
  // The native pointer is read before the shared_ptr is moved into the framebuffer, which then
  // keeps this QWindow alive for as long as the backing store exists.
  QWindow* native = popup->native();
  return std::unique_ptr<Framebuffer>(std::make_unique<QtFramebuffer>(std::move(window), native));
}

}  // namespace nudgelet::platform::linux_backend::qt
