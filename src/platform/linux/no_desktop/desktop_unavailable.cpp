// The desktop of a build without Qt (the sanitizer builds): the program still builds and runs
// its start-up, and the tray run ends with an orderly error.

#include "platform/desktop_integration.hpp"
#include "platform/linux/desktop_backend.hpp"

namespace nudgelet::platform::linux_backend {

namespace {

class UnavailableDesktopShell final : public DesktopShell {
 public:
  support::Result<std::unique_ptr<EventLoop>> create_event_loop() override {
    return support::fail("failed to create the event loop: this build has no desktop (NUDGELET_DESKTOP is OFF)");
  }
  void set_menu_click_handler(MenuClickHandler) override {}
  void set_display_lost_handler(DisplayLostHandler) override {}
};

class UnavailableImageDecoder final : public ImageDecoder {
 public:
  support::Result<RgbaImage> decode(std::string_view, ImageFormat) override {
    return support::fail(support::Error::custom(support::ErrorKind::Unsupported,
                                                "image decoding needs the desktop, which this build does not have"));
  }
};

}  // namespace

bool desktop_available() { return false; }

std::unique_ptr<DesktopShell> make_desktop_shell() { return std::make_unique<UnavailableDesktopShell>(); }

std::unique_ptr<ImageDecoder> make_image_decoder() { return std::make_unique<UnavailableImageDecoder>(); }

Answer show_yes_no_dialog(std::string_view, std::string_view) { return Answer::NotShown; }

Answer show_notice_dialog(std::string_view, std::string_view) { return Answer::NotShown; }

std::size_t dialogs_waiting() { return 0; }

}  // namespace nudgelet::platform::linux_backend
