#pragma once
// The tray menu model on QMenu and QAction: every entry owns its QAction (a submenu its QMenu),
// and each container keeps the entries it holds, so the shell's handles and the menu shown share
// the same objects. Texts are kept as given; '&' is doubled for Qt so it is shown, not taken
// as a mnemonic. Used on the UI thread only.

#include <memory>
#include <mutex>
#include <string_view>

#include "platform/desktop_shell.hpp"
#include "support/error.hpp"

class QMenu;

namespace nudgelet::platform::linux_backend::qt {

// Where the clicks of every item go: the one handler set with set_menu_click_handler.
class ClickRelay {
 public:
  void set(MenuClickHandler handler);
  // Calls the handler, when there is one, outside the lock.
  void click(MenuClick click) const;

 private:
  mutable std::mutex mutex_;
  MenuClickHandler handler_;
};

std::shared_ptr<Menu> make_menu();
std::shared_ptr<MenuItem> make_item(const std::shared_ptr<ClickRelay>& relay, std::string_view text, bool enabled);
std::shared_ptr<CheckMenuItem> make_check_item(const std::shared_ptr<ClickRelay>& relay, std::string_view text,
                                               bool enabled, bool checked);
std::shared_ptr<Submenu> make_submenu(std::string_view text, bool enabled);
std::shared_ptr<Separator> make_separator();

// The QMenu behind a menu made by make_menu; null for any other Menu.
QMenu* native_menu(const Menu& menu);

}  // namespace nudgelet::platform::linux_backend::qt
