#pragma once
// The tray's context menu as the program sees it (items with text ids that keep their state),
// and the native popup menu built from it each time the menu opens, so every change made
// through an item's handle shows the next time.

#include <windows.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop_shell.hpp"

namespace nudgelet::platform::win32 {

std::shared_ptr<Menu> make_menu();
std::shared_ptr<MenuItem> make_menu_item(std::string_view text, bool enabled);
std::shared_ptr<CheckMenuItem> make_check_item(std::string_view text, bool enabled, bool checked);
std::shared_ptr<Submenu> make_submenu(std::string_view text, bool enabled);
std::shared_ptr<Separator> make_separator();

// A native popup menu; command n (from 1) is the entry at commands[n - 1].
class NativeMenu {
 public:
  NativeMenu() = default;
  ~NativeMenu();
  NativeMenu(NativeMenu&& other) noexcept;
  NativeMenu& operator=(NativeMenu&&) = delete;
  NativeMenu(const NativeMenu&) = delete;
  NativeMenu& operator=(const NativeMenu&) = delete;

  HMENU handle() const { return handle_; }
  // The entry behind a command id; null for 0 or an unknown id.
  std::shared_ptr<MenuEntry> entry_for(UINT command) const;

 private:
  friend support::Result<NativeMenu> build_native_menu(const MenuContainer& menu);
  HMENU handle_ = nullptr;
  std::vector<std::shared_ptr<MenuEntry>> commands_;
};

support::Result<NativeMenu> build_native_menu(const MenuContainer& menu);

// What a click on `entry` does: a check item toggles its mark, then the click is reported.
MenuClick click_menu_entry(MenuEntry& entry);

}  // namespace nudgelet::platform::win32
