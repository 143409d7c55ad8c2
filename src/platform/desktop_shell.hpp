#pragma once
// The desktop shell: the UI event loop on the main thread, the notification-area icon with its
// context menu, the borderless popup window with its software framebuffer, monitors and the
// pointer. Windows implements it with the message loop and Shell_NotifyIconW, Linux with Qt 6;
// tests drive a scripted fake (tests/fakes/fake_desktop_shell.hpp).
//
// Threads: everything here is used on the main thread only, except EventLoopProxy::send and the
// menu click handler, which may run on any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/clock.hpp"
#include "support/error.hpp"

namespace nudgelet::platform {

// ---------------------------------------------------------------------------------------------
// Geometry, in physical pixels unless a name says otherwise.

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

// The tray icon's rectangle on the screen: position as real numbers (the shells report it so),
// size in whole pixels.
struct ScreenRect {
  double x = 0;
  double y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ScreenRect&) const = default;
};

// One display. Either part may be unknown (the monitor vanished between listing and query).
struct Monitor {
  std::optional<PhysicalPosition> position;
  std::optional<PhysicalSize> size;
  bool operator==(const Monitor&) const = default;
};

// Which mouse buttons are down at this moment (GetAsyncKeyState on VK 1, 2, 4 on Windows).
struct PointerButtons {
  bool left = false;
  bool right = false;
  bool middle = false;
  bool operator==(const PointerButtons&) const = default;
};

// An opaque native window handle (HWND on Windows, the X window id on Linux).
using NativeWindowHandle = std::uintptr_t;

// ---------------------------------------------------------------------------------------------
// Tray menu. Items are created by the running loop (ActiveLoop::create_*); the program keeps
// shared handles to them, and changes made through a handle show in the menu in the notification
// area. Every item gets an id text from the shell when it is created; ids are compared only for
// equality. A check item toggles its own mark when it is clicked, before the click is reported.

enum class MenuEntryKind { Item, Check, Submenu, Separator };

class MenuEntry {
 public:
  virtual ~MenuEntry() = default;
  virtual MenuEntryKind kind() const = 0;
  virtual std::string id() const = 0;
};

class Separator : public MenuEntry {
 public:
  MenuEntryKind kind() const override { return MenuEntryKind::Separator; }
};

// A plain item; the base of check items and submenus.
class MenuItem : public MenuEntry {
 public:
  MenuEntryKind kind() const override { return MenuEntryKind::Item; }
  virtual std::string text() const = 0;
  virtual support::Status set_text(std::string_view text) = 0;
  virtual bool enabled() const = 0;
};

class CheckMenuItem : public MenuItem {
 public:
  MenuEntryKind kind() const override { return MenuEntryKind::Check; }
  virtual bool checked() const = 0;
  virtual void set_checked(bool checked) = 0;
};

// A list of entries: the context menu itself and every submenu.
class MenuContainer {
 public:
  virtual ~MenuContainer() = default;
  virtual support::Status append(std::shared_ptr<MenuEntry> entry) = 0;
  // Removes the entry with this entry's id; an entry that is not in the list is an error.
  virtual support::Status remove(const MenuEntry& entry) = 0;
  virtual std::vector<std::shared_ptr<MenuEntry>> entries() const = 0;
};

class Submenu : public MenuItem, public MenuContainer {
 public:
  MenuEntryKind kind() const override { return MenuEntryKind::Submenu; }
};

// The context menu of the tray icon.
class Menu : public MenuContainer {};

// The shell's event for one clicked menu item: the id of the item. It is also the user event
// type of the event loop (posted through EventLoopProxy).
struct MenuClick {
  std::string id;
  bool operator==(const MenuClick&) const = default;
};

using MenuClickHandler = std::function<void(MenuClick)>;

// ---------------------------------------------------------------------------------------------
// Tray icon.

// RGBA pixels (8 bits per channel, red first, rows top to bottom) that the shell accepted as an
// icon: the byte count matches width x height x 4 and neither dimension is 0.
class IconImage {
 public:
  static support::Result<IconImage> from_rgba(std::vector<std::uint8_t> rgba, std::uint32_t width,
                                              std::uint32_t height);
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  const std::vector<std::uint8_t>& rgba() const { return rgba_; }

 private:
  IconImage(std::vector<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height)
      : rgba_(std::move(rgba)), width_(width), height_(height) {}
  std::vector<std::uint8_t> rgba_;
  std::uint32_t width_;
  std::uint32_t height_;
};

// The notification area keeps at most this many UTF-16 units of a tooltip, terminator included.
inline constexpr std::size_t tooltip_max_units = 128;

// The tooltip as the notification area keeps it: the first tooltip_max_units - 1 UTF-16 units
// (a surrogate pair is never split), without the terminator. Backends pass this on.
std::u16string tooltip_units(std::string_view utf8_text);

struct TrayIconSpec {
  std::string tooltip;
  std::shared_ptr<Menu> menu;
  IconImage icon;
};

// The icon in the notification area; destroying the object removes it.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // Replaces the tooltip (cut to tooltip_units); fails when the notification area refuses it.
  virtual support::Status set_tooltip(std::string_view text) = 0;
  // The icon's rectangle on the screen, when the shell can tell it.
  virtual std::optional<ScreenRect> rect() const = 0;
  // The icon's own window, the owner of the popup, when there is one.
  virtual std::optional<NativeWindowHandle> window_handle() const = 0;
  // Whether a notification area is there to show the icon. Where there is none yet (a desktop
  // whose tray host starts later) the icon waits and appears once one starts.
  virtual bool has_notification_area() const = 0;
};

// ---------------------------------------------------------------------------------------------
// Popup window and its software framebuffer.

using WindowId = std::uint64_t;

enum class WindowLevel { Normal, AlwaysOnTop };

struct PopupWindowAttributes {
  std::string title;
  double logical_width = 0;   // client size in logical pixels; the shell multiplies by the scale
  double logical_height = 0;
  bool resizable = false;
  bool decorations = false;
  bool visible = false;
  WindowLevel level = WindowLevel::AlwaysOnTop;
  bool active = true;         // activated when shown
  bool drop_shadow = true;
  bool round_corners = true;
  std::optional<NativeWindowHandle> owner;  // owned popup when present, else top-level
};

// Destroying the last handle destroys the window.
class PopupWindow {
 public:
  virtual ~PopupWindow() = default;
  virtual WindowId id() const = 0;
  virtual PhysicalSize client_size() const = 0;
  virtual support::Result<PhysicalPosition> outer_position() const = 0;
  virtual PhysicalSize outer_size() const = 0;
  // Moves the outer top-left corner; keeps the size and z-order and does not activate.
  virtual void move_to(PhysicalPosition position) = 0;
  virtual void show() = 0;
  // Brings the window to the foreground when it is visible, not minimised and not already there.
  virtual void focus() = 0;
  // Asks for a RedrawRequested window event, delivered by the loop later.
  virtual void request_redraw() = 0;
};

// A 32-bit pixel buffer (0x00RRGGBB, rows from the top-left) presented to one window.
class Framebuffer {
 public:
  virtual ~Framebuffer() = default;
  virtual support::Status resize(PhysicalSize size) = 0;
  // The size last given to resize, if any.
  virtual std::optional<PhysicalSize> size() const = 0;
  // Presents `pixels` (exactly width x height of the current size) to the window.
  virtual support::Status present(std::span<const std::uint32_t> pixels) = 0;
};

struct WindowEvent {
  enum class Kind {
    Resized,
    CloseRequested,
    Focused,
    FocusLost,
    KeyPressed,   // also auto-repeated key-downs
    KeyReleased,
    RedrawRequested,
    Other,
  };
  Kind kind = Kind::Other;
  // Key events: the physical key is Escape, or the logical key is the named key Escape.
  bool escape = false;
  // Resized: the new client size.
  PhysicalSize size{};
  bool operator==(const WindowEvent&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Event loop.

struct LoopStarted {};
struct WindowEventFor {
  WindowId window = 0;
  WindowEvent event;
};
struct AboutToWait {};
struct LoopExiting {};
// The session or the user asked the process to end (on Linux SIGTERM, SIGINT or SIGHUP, named
// so): the program ends as on Quit.
struct EndSignal {
  std::string_view name;  // a literal: "SIGTERM", ...
};
// New events, device events, suspended, memory warning: nothing of this program's business.
struct OtherLoopEvent {};

using LoopEvent =
    std::variant<LoopStarted, WindowEventFor, MenuClick, AboutToWait, LoopExiting, EndSignal, OtherLoopEvent>;

// What handlers may do with the loop while it runs.
class ActiveLoop {
 public:
  virtual ~ActiveLoop() = default;

  // Ends the loop after the current callback; LoopExiting is the last callback.
  virtual void exit() = 0;
  // Next sleep: until `deadline` or an earlier event.
  virtual void wait_until(support::Instant deadline) = 0;

  virtual support::Result<std::shared_ptr<Menu>> create_menu() = 0;
  virtual support::Result<std::shared_ptr<MenuItem>> create_item(std::string_view text, bool enabled) = 0;
  virtual support::Result<std::shared_ptr<CheckMenuItem>> create_check_item(std::string_view text, bool enabled,
                                                                            bool checked) = 0;
  virtual support::Result<std::shared_ptr<Submenu>> create_submenu(std::string_view text, bool enabled) = 0;
  virtual support::Result<std::shared_ptr<Separator>> create_separator() = 0;
  virtual support::Result<std::unique_ptr<TrayIcon>> create_tray_icon(TrayIconSpec attributes) = 0;

  virtual support::Result<std::shared_ptr<PopupWindow>> create_popup_window(const PopupWindowAttributes& attributes) = 0;
  virtual support::Result<std::unique_ptr<Framebuffer>> create_framebuffer(std::shared_ptr<PopupWindow> window) = 0;

  virtual std::vector<Monitor> monitors() const = 0;
  virtual PointerButtons pointer_buttons() const = 0;
  // The cursor in screen coordinates; nothing when it cannot be read.
  virtual std::optional<PhysicalPosition> cursor_position() const = 0;
};

using LoopHandler = std::function<void(ActiveLoop&, const LoopEvent&)>;

// Posts user events into the loop from any thread.
class EventLoopProxy {
 public:
  virtual ~EventLoopProxy() = default;
  // False when the loop has ended (the event is dropped).
  virtual bool send(MenuClick click) = 0;
};

// One per process. Starts out waiting for the next event.
class EventLoop {
 public:
  virtual ~EventLoop() = default;
  virtual std::shared_ptr<EventLoopProxy> proxy() = 0;
  // Runs until a handler calls exit(): LoopStarted first, LoopExiting last. Fails when the loop
  // cannot run at all.
  virtual support::Status run(LoopHandler handler) = 0;
};

using DisplayLostHandler = std::function<void(const support::Error&)>;

class DesktopShell {
 public:
  virtual ~DesktopShell() = default;
  // Fails when there is no desktop to run on (no display) or a loop already exists.
  virtual support::Result<std::unique_ptr<EventLoop>> create_event_loop() = 0;
  // The one callback that receives every menu click, on any thread; an empty function removes it.
  virtual void set_menu_click_handler(MenuClickHandler handler) = 0;
  // Called on the main thread when the connection to the display breaks while a loop runs and
  // the process cannot go on; the process then ends at once as on an error (`error` is that
  // error). No loop handler runs again and nothing is unwound, so the callback only does what
  // must come before the end. Never called where the desktop has no such connection (Windows).
  virtual void set_display_lost_handler(DisplayLostHandler handler) = 0;
};

}  // namespace nudgelet::platform
