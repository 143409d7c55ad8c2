#include "platform/linux/qt/tray_icon.hpp"

#include <QApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QString>
#include <QSystemTrayIcon>
#include <QWidget>

#include "platform/linux/qt/geometry.hpp"
#include "platform/linux/qt/menu.hpp"
#include "platform/linux/qt/x_display.hpp"

namespace nudgelet::platform::linux_backend::qt {

namespace {

QIcon icon_from(const IconImage& image) {
  const QImage view(image.rgba().data(), static_cast<int>(image.width()), static_cast<int>(image.height()),
                    static_cast<qsizetype>(image.width()) * 4, QImage::Format_RGBA8888);
  return QIcon(QPixmap::fromImage(view.copy()));
}

QString tooltip_text(std::string_view text) {
  const std::u16string units = tooltip_units(text);
  return QString::fromUtf16(units.data(), static_cast<qsizetype>(units.size()));
}

// The window that the toolkit docks into the tray host for the program's one icon; Qt does not
// hand it out, but it is a widget of its own class.
const QWidget* docked_icon_window() {
  for (const QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->inherits("QSystemTrayIconSys") && widget->isVisible()) return widget;
  }
  return nullptr;
}

class QtTrayIcon final : public TrayIcon {
 public:
  QtTrayIcon(std::shared_ptr<Menu> menu, QMenu* native_menu, const IconImage& image, std::string_view tooltip,
             const XDisplay& display)
      : menu_(std::move(menu)), icon_(std::make_unique<QSystemTrayIcon>(icon_from(image))), display_(display) {
    icon_->setToolTip(tooltip_text(tooltip));
    icon_->setContextMenu(native_menu);
    icon_->show();
  }

  support::Status set_tooltip(std::string_view text) override {
    icon_->setToolTip(tooltip_text(text));
    return {};
  }

  // Empty until a tray host has docked the icon and placed it. In device pixels from the X server
  // where it knows the icon's window: the toolkit's scaled rectangle is a pixel off at 125 %.
  std::optional<ScreenRect> rect() const override {
    const QRect area = icon_->geometry();
    if (area.width() <= 0 || area.height() <= 0) return std::nullopt;
    if (const QWidget* docked = docked_icon_window()) {
      if (auto exact = display_.window_rect(docked->winId()); exact && exact->width > 0 && exact->height > 0) {
        return exact;
      }
    }
    const QScreen* screen = QGuiApplication::screenAt(area.center());
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    const PhysicalPosition origin = to_physical(area.topLeft(), screen);
    const PhysicalSize size = to_physical(area.size(), screen ? screen->devicePixelRatio() : 1.0);
    return ScreenRect{static_cast<double>(origin.x), static_cast<double>(origin.y), size.width, size.height};
  }

  // Qt does not tell the icon's own window.
  std::optional<NativeWindowHandle> window_handle() const override { return std::nullopt; }

  bool has_notification_area() const override { return QSystemTrayIcon::isSystemTrayAvailable(); }

 private:
  std::shared_ptr<Menu> menu_;  // the context menu lives as long as the icon
  std::unique_ptr<QSystemTrayIcon> icon_;
  const XDisplay& display_;
};

}  // namespace

support::Result<std::unique_ptr<TrayIcon>> make_tray_icon(TrayIconSpec attributes, const XDisplay& display) {
  QMenu* native = nullptr;
  if (attributes.menu) {
    native = native_menu(*attributes.menu);
    if (native == nullptr) return support::fail("the tray menu was not made by this desktop shell");
  }
  return std::unique_ptr<TrayIcon>(std::make_unique<QtTrayIcon>(std::move(attributes.menu), native, attributes.icon,
                                                                attributes.tooltip, display));
}

}  // namespace nudgelet::platform::linux_backend::qt
