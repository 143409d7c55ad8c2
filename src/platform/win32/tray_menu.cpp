/*
 * Keeps the tray menu as a tree of entry objects and turns it into a Win32 popup menu on demand.
 * Each entry gets a process-wide unique id, and containers hold shared entries in order.
 * build_native_menu walks the tree with fill and gives each item and check item a command number
 * equal to its 1-based position in a flat list. entry_for maps the number TrackPopupMenuEx returns
 * back to that entry, and click_menu_entry turns the entry into the click reported to the program.
 */
#include "platform/win32/tray_menu.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include "platform/win32/os_win_error.hpp"

namespace nudgelet::platform::win32 {

namespace {

using support::Error;
using support::fail;

std::string next_item_id() {
  static std::atomic<std::uint64_t> counter{0};
  // The shared counter is pre-incremented, so ids start at menu-item-1, and separators draw from
  // the same sequence as items.
  return "menu-item-" + std::to_string(++counter);
}

class EntryList {
 public:
  support::Status append(std::shared_ptr<MenuEntry> entry) {
    if (entry == nullptr) return fail(Error::custom(support::ErrorKind::InvalidInput, "no menu entry to append"));
    entries_.push_back(std::move(entry));
    return {};
  }
  // Matches by id rather than by object and removes only the first match; append accepts an entry
  // that is already present.
  support::Status remove(const MenuEntry& entry) {
    const std::string id = entry.id();
    auto found = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e->id() == id; });
    if (found == entries_.end()) return fail(Error::other("the menu holds no item with the id " + id));
    entries_.erase(found);
    return {};
  }
  const std::vector<std::shared_ptr<MenuEntry>>& entries() const { return entries_; }

 private:
  std::vector<std::shared_ptr<MenuEntry>> entries_;
};

template <class Base>
class ItemOf : public Base {
 public:
  ItemOf(std::string_view text, bool enabled) : id_(next_item_id()), text_(text), enabled_(enabled) {}
  std::string id() const override { return id_; }
  std::string text() const override { return text_; }
  support::Status set_text(std::string_view text) override {
    text_ = std::string(text);
    return {};
  }
  bool enabled() const override { return enabled_; }

 private:
  std::string id_;
  std::string text_;
  bool enabled_;
};

class PlainItem final : public ItemOf<MenuItem> {
 public:
  using ItemOf::ItemOf;
};

class CheckItem final : public ItemOf<CheckMenuItem> {
 public:
  CheckItem(std::string_view text, bool enabled, bool checked) : ItemOf(text, enabled), checked_(checked) {}
  bool checked() const override { return checked_; }
  void set_checked(bool checked) override { checked_ = checked; }

 private:
  bool checked_;
};

class SubmenuItem final : public ItemOf<Submenu> {
 public:
  using ItemOf::ItemOf;
  support::Status append(std::shared_ptr<MenuEntry> entry) override { return list_.append(std::move(entry)); }
  support::Status remove(const MenuEntry& entry) override { return list_.remove(entry); }
  // Returns a copy of the list, so the caller can iterate while entries are added or removed.
  std::vector<std::shared_ptr<MenuEntry>> entries() const override { return list_.entries(); }

 private:
  EntryList list_;
};

class SeparatorEntry final : public Separator {
 public:
  std::string id() const override { return id_; }

 private:
  std::string id_ = next_item_id();
};

class RootMenu final : public Menu {
 public:
  support::Status append(std::shared_ptr<MenuEntry> entry) override { return list_.append(std::move(entry)); }
  support::Status remove(const MenuEntry& entry) override { return list_.remove(entry); }
  std::vector<std::shared_ptr<MenuEntry>> entries() const override { return list_.entries(); }

 private:
  EntryList list_;
};

// '&' marks a mnemonic in a native menu; a literal one is doubled.
std::wstring menu_text(std::string_view text) {
  std::wstring out;
  // For example, "Save & Quit" becomes "Save && Quit"; no other character is changed.
  for (wchar_t c : widen(text)) {
    if (c == L'&') out += L'&';
    out += c;
  }
  return out;
}

// Submenus nest this deep at most (a submenu appended into itself would never end).
constexpr int max_menu_depth = 16;

support::Status fill(HMENU native, const MenuContainer& menu, std::vector<std::shared_ptr<MenuEntry>>& commands,
                     int depth) {
  // The root is depth 0, so menus up to 16 submenu levels below it are filled, and an entry that
  // contains itself fails here instead of recursing forever.
  if (depth > max_menu_depth) return fail(Error::other("the tray menu nests too deeply"));
  for (const std::shared_ptr<MenuEntry>& entry : menu.entries()) {
    BOOL added = FALSE;
    switch (entry->kind()) {
      case MenuEntryKind::Separator: added = AppendMenuW(native, MF_SEPARATOR, 0, nullptr); break;
      case MenuEntryKind::Item:
      case MenuEntryKind::Check: {
        const auto& item = static_cast<const MenuItem&>(*entry);
        UINT flags = MF_STRING | (item.enabled() ? MF_ENABLED : MF_GRAYED);
        if (entry->kind() == MenuEntryKind::Check && static_cast<const CheckMenuItem&>(item).checked()) {
          flags |= MF_CHECKED;
        }
        // Pushing before AppendMenuW makes commands.size() the entry's 1-based command number,
        // which keeps 0 free for the dismissed-menu result.
        commands.push_back(entry);
        added = AppendMenuW(native, flags, commands.size(), menu_text(item.text()).c_str());
        break;
      }
      case MenuEntryKind::Submenu: {
        const auto& submenu = static_cast<const Submenu&>(*entry);
        HMENU child = CreatePopupMenu();
        if (child == nullptr) return fail(last_error());
        // Until AppendMenuW attaches the child, this function owns it and must destroy it on
        // failure; once attached, the parent menu destroys it.
        if (auto filled = fill(child, submenu, commands, depth + 1); !filled) {
          DestroyMenu(child);
          return filled;
        }
        added = AppendMenuW(native, MF_POPUP | (submenu.enabled() ? MF_ENABLED : MF_GRAYED),
                            reinterpret_cast<UINT_PTR>(child), menu_text(submenu.text()).c_str());
        if (!added) DestroyMenu(child);
        break;
      }
    }
    // An error returns at once and leaves the entries added so far; the NativeMenu in
    // build_native_menu destroys that partial menu.
    if (!added) return fail(last_error());
  }
  return {};
}

}  // namespace

std::shared_ptr<Menu> make_menu() { return std::make_shared<RootMenu>(); }
std::shared_ptr<MenuItem> make_menu_item(std::string_view text, bool enabled) {
  return std::make_shared<PlainItem>(text, enabled);
}
std::shared_ptr<CheckMenuItem> make_check_item(std::string_view text, bool enabled, bool checked) {
  return std::make_shared<CheckItem>(text, enabled, checked);
}
std::shared_ptr<Submenu> make_submenu(std::string_view text, bool enabled) {
  return std::make_shared<SubmenuItem>(text, enabled);
}
std::shared_ptr<Separator> make_separator() { return std::make_shared<SeparatorEntry>(); }

NativeMenu::~NativeMenu() {
  if (handle_ != nullptr) DestroyMenu(handle_);  // destroys the submenus with it
}

// Nulling the source's handle keeps the moved-from object's destructor from destroying the same
// menu.
NativeMenu::NativeMenu(NativeMenu&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), commands_(std::move(other.commands_)) {}

std::shared_ptr<MenuEntry> NativeMenu::entry_for(UINT command) const {
  // Command 3 maps to commands_[2], while 0 and numbers past the end of the list give null.
  if (command == 0 || command > commands_.size()) return nullptr;
  return commands_[command - 1];
}

support::Result<NativeMenu> build_native_menu(const MenuContainer& menu) {
  NativeMenu native;
  native.handle_ = CreatePopupMenu();
  if (native.handle_ == nullptr) return fail(last_error());
  // On failure, native goes out of scope and its destructor destroys the partly filled menu.
  if (auto filled = fill(native.handle_, menu, native.commands_, 0); !filled) return fail(filled.error());
  return native;
}

MenuClick click_menu_entry(MenuEntry& entry) {
  // A check item flips its checked state here, before the click is delivered, so the handler sees
  // the new state.
  if (entry.kind() == MenuEntryKind::Check) {
    auto& check = static_cast<CheckMenuItem&>(entry);
    check.set_checked(!check.checked());
  }
  return MenuClick{entry.id()};
}

}  // namespace nudgelet::platform::win32
