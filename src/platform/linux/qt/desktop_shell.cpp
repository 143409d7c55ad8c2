#include <QApplication>
#include <QString>
#include <QtGlobal>

#include <cstdlib>
#include <string>

#include "platform/linux/desktop_backend.hpp"
#include "platform/linux/qt/display_loss.hpp"
#include "platform/linux/qt/event_loop.hpp"
#include "platform/linux/qt/menu.hpp"
#include "platform/linux/qt/x_display.hpp"
#include "support/log.hpp"

namespace nudgelet::platform::linux_backend {

namespace {

constexpr std::string_view toolkit_log_target = "nudgelet_companion::desktop";

// The toolkit's own diagnostics become log events rather than free text on standard error.
void log_toolkit_message(QtMsgType type, const QMessageLogContext&, const QString& message) {
  const std::string text = message.toStdString();
  switch (type) {
    case QtDebugMsg:
    case QtInfoMsg:
      support::log::debug(toolkit_log_target, "desktop toolkit message", {{"message", text}});
      break;
    case QtWarningMsg:
      support::log::warn(toolkit_log_target, "desktop toolkit message", {{"message", text}});
      break;
    case QtCriticalMsg:
    case QtFatalMsg:
      support::log::error(toolkit_log_target, "desktop toolkit message", {{"message", text}});
      break;
  }
  // A broken X connection is announced this way, just before the toolkit would end the process.
  qt::leave_if_display_lost();
}

class QtDesktopShell final : public DesktopShell {
 public:
  QtDesktopShell() : relay_(std::make_shared<qt::ClickRelay>()), loop_alive_(std::make_shared<bool>(false)) {}

  ~QtDesktopShell() override {
    app_.reset();  // before the display it was checked with
    display_.reset();
  }

  QtDesktopShell(const QtDesktopShell&) = delete;
  QtDesktopShell& operator=(const QtDesktopShell&) = delete;

  support::Result<std::unique_ptr<EventLoop>> create_event_loop() override {
    if (*loop_alive_) return support::fail("failed to create the event loop: an event loop already exists");
    if (!app_) {
      // The toolkit aborts the process when it cannot open its display: prove first that it can.
      auto display = qt::XDisplay::open();
      if (!display) return support::fail(display.error());
      if (QCoreApplication::instance() != nullptr) {
        return support::fail("failed to create the event loop: the desktop toolkit is already in use in this process");
      }
      // The pointer queries and the tray protocol need the X server, also where Wayland is offered.
      ::setenv("QT_QPA_PLATFORM", "xcb", 0);
      qInstallMessageHandler(log_toolkit_message);
      app_ = std::make_unique<QApplication>(argc_, argv_);
      QApplication::setQuitOnLastWindowClosed(false);
      display_ = std::move(*display);
    }
    return qt::make_event_loop(relay_, *display_, loop_alive_);
  }

  void set_menu_click_handler(MenuClickHandler handler) override { relay_->set(std::move(handler)); }

 private:
  std::shared_ptr<qt::ClickRelay> relay_;
  std::shared_ptr<bool> loop_alive_;
  std::unique_ptr<qt::XDisplay> display_;
  // QApplication keeps references to these for its whole life.
  char program_name_[19] = "nudgelet-companion";
  char* argv_[2] = {program_name_, nullptr};
  int argc_ = 1;
  std::unique_ptr<QApplication> app_;
};

}  // namespace

bool desktop_available() { return true; }

std::unique_ptr<DesktopShell> make_desktop_shell() { return std::make_unique<QtDesktopShell>(); }

}  // namespace nudgelet::platform::linux_backend
