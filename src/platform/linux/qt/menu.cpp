/*
 * Builds menu entries on QAction and QMenu. Plain items, check items, separators and submenus each
 * own the QAction that stands for them, and each gets an id from a shared counter. An EntryList
 * holds a menu's entries as shared pointers, in the same order they were given to the QMenu. A
 * click travels from an action's triggered signal, through a weak pointer, to the ClickRelay,
 * which calls the handler last set outside its lock.
 */
#include "platform/linux/qt/menu.hpp"

#include <QAction>
#include <QMenu>
#include <QString>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace nudgelet::platform::linux_backend::qt {

namespace {

std::string next_id() {
  static std::atomic<std::uint64_t> counter{0};
  // Ids are unique across all threads for the life of the process (menu-1, menu-2 and so on) and
  // are never reused.
  return fmt::format("menu-{}", ++counter);
}

QString menu_text(std::string_view text) {
  // Each ampersand is doubled so Qt does not read it as a mnemonic marker; "A&B" shows as typed.
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).replace('&', QStringLiteral("&&"));
}

// What every entry made here has besides its interface: the QAction that stands for it in a QMenu.
class NativeEntry {
 public:
  virtual ~NativeEntry() = default;
  virtual QAction* action() const = 0;
};

// A plain or check item: a QAction that reports its clicks through the relay. A checkable action
// toggles its own mark before it reports the click.
class ActionCore {
 public:
  ActionCore(std::string id, const std::shared_ptr<ClickRelay>& relay, std::string_view text, bool enabled)
      : id_(std::move(id)), text_(text), action_(std::make_unique<QAction>(menu_text(text))) {
    action_->setEnabled(enabled);
    std::weak_ptr<ClickRelay> weak = relay;
    // The weak pointer lets an action outlive the relay: a click after the relay is gone does
    // nothing, and the action does not keep the relay alive.
    QObject::connect(action_.get(), &QAction::triggered, action_.get(), [weak, id = id_] {
      if (auto target = weak.lock()) target->click(MenuClick{id});
    });
  }
  const std::string& id() const { return id_; }
  // The text is kept as given; only the action holds the escaped copy.
  const std::string& text() const { return text_; }
  void set_text(std::string_view text) {
    text_ = text;
    action_->setText(menu_text(text));
  }
  QAction* action() const { return action_.get(); }

 private:
  std::string id_;
  std::string text_;
  std::unique_ptr<QAction> action_;
};

class QtItem final : public MenuItem, public NativeEntry {
 public:
  QtItem(const std::shared_ptr<ClickRelay>& relay, std::string_view text, bool enabled)
      : core_(next_id(), relay, text, enabled) {}
  std::string id() const override { return core_.id(); }
  std::string text() const override { return core_.text(); }
  support::Status set_text(std::string_view text) override {
    core_.set_text(text);
    return {};
  }
  // The enabled state lives only on the action and is set once, at construction.
  bool enabled() const override { return core_.action()->isEnabled(); }
  QAction* action() const override { return core_.action(); }

 private:
  ActionCore core_;
};

class QtCheckItem final : public CheckMenuItem, public NativeEntry {
 public:
  QtCheckItem(const std::shared_ptr<ClickRelay>& relay, std::string_view text, bool enabled, bool checked)
      : core_(next_id(), relay, text, enabled) {
    core_.action()->setCheckable(true);
    // setChecked emits toggled, not triggered, so the initial mark is not reported as a click.
    core_.action()->setChecked(checked);
  }
  std::string id() const override { return core_.id(); }
  std::string text() const override { return core_.text(); }
  support::Status set_text(std::string_view text) override {
    core_.set_text(text);
    return {};
  }
  bool enabled() const override { return core_.action()->isEnabled(); }
  bool checked() const override { return core_.action()->isChecked(); }
  void set_checked(bool checked) override { core_.action()->setChecked(checked); }
  QAction* action() const override { return core_.action(); }

 private:
  ActionCore core_;
};

class QtSeparator final : public Separator, public NativeEntry {
 public:
  // A separator has no relay and no text; its id only serves duplicate checks and removal.
  QtSeparator() : id_(next_id()), action_(std::make_unique<QAction>()) { action_->setSeparator(true); }
  std::string id() const override { return id_; }
  QAction* action() const override { return action_.get(); }

 private:
  std::string id_;
  std::unique_ptr<QAction> action_;
};

// The entries of one QMenu, in order.
class EntryList {
 public:
  explicit EntryList(QMenu* menu) : menu_(menu) {}

  support::Status append(std::shared_ptr<MenuEntry> entry) {
    // Only entries made in this file carry a NativeEntry, so a foreign MenuEntry is refused before
    // anything changes.
    auto* native = dynamic_cast<NativeEntry*>(entry.get());
    if (native == nullptr) return support::fail("the menu entry was not made by this desktop shell");
    // Duplicates are found by id, so the same entry appended twice is refused for as long as it
    // remains in the list.
    if (contains(entry->id())) return support::fail(fmt::format("the menu entry {} is already in this menu", entry->id()));
    menu_->addAction(native->action());
    entries_.push_back(std::move(entry));
    return {};
  }

  support::Status remove(const MenuEntry& entry) {
    const std::string id = entry.id();
    auto found = std::ranges::find_if(entries_, [&id](const auto& held) { return held->id() == id; });
    if (found == entries_.end()) return support::fail(fmt::format("the menu entry {} is not in this menu", id));
    // Removal also goes by id, so any object with a matching id removes the held entry.
    if (auto* native = dynamic_cast<NativeEntry*>(found->get())) menu_->removeAction(native->action());
    entries_.erase(found);
    return {};
  }

  // Returns a copy of the pointers, so callers cannot reorder the list.
  std::vector<std::shared_ptr<MenuEntry>> entries() const { return entries_; }

 private:
  bool contains(const std::string& id) const {
    return std::ranges::any_of(entries_, [&id](const auto& held) { return held->id() == id; });
  }

  QMenu* menu_;
  std::vector<std::shared_ptr<MenuEntry>> entries_;
};

class QtSubmenu final : public Submenu, public NativeEntry {
 public:
  QtSubmenu(std::string_view text, bool enabled)
      : id_(next_id()), text_(text), menu_(std::make_unique<QMenu>(menu_text(text))), list_(menu_.get()) {
    menu_->menuAction()->setEnabled(enabled);
  }
  ~QtSubmenu() override {
    // The child entries' actions outlive this menu only in their own handles; detach them first.
    menu_->clear();
  }
  std::string id() const override { return id_; }
  std::string text() const override { return text_; }
  support::Status set_text(std::string_view text) override {
    text_ = text;
    menu_->setTitle(menu_text(text));
    return {};
  }
  bool enabled() const override { return menu_->menuAction()->isEnabled(); }
  support::Status append(std::shared_ptr<MenuEntry> entry) override { return list_.append(std::move(entry)); }
  support::Status remove(const MenuEntry& entry) override { return list_.remove(entry); }
  std::vector<std::shared_ptr<MenuEntry>> entries() const override { return list_.entries(); }
  // A submenu enters its parent menu through menuAction, which also carries the submenu's enabled
  // state.
  QAction* action() const override { return menu_->menuAction(); }

 private:
  std::string id_;
  std::string text_;
  std::unique_ptr<QMenu> menu_;
  EntryList list_;
};

class QtMenu final : public Menu {
 public:
  QtMenu() : menu_(std::make_unique<QMenu>()), list_(menu_.get()) {}
  // Clearing first detaches the entries' actions, which the entries own and which may outlive this
  // menu.
  ~QtMenu() override { menu_->clear(); }
  support::Status append(std::shared_ptr<MenuEntry> entry) override { return list_.append(std::move(entry)); }
  support::Status remove(const MenuEntry& entry) override { return list_.remove(entry); }
  std::vector<std::shared_ptr<MenuEntry>> entries() const override { return list_.entries(); }
  QMenu* native() const { return menu_.get(); }

 private:
  std::unique_ptr<QMenu> menu_;
  EntryList list_;
};

}  // namespace

void ClickRelay::set(MenuClickHandler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void ClickRelay::click(MenuClick click) const {
  MenuClickHandler handler;
  {
    std::lock_guard lock(mutex_);
    // The handler is copied under the lock and called after the lock is released, so a handler may
    // call set without deadlock and a concurrent set does not race the call.
    handler = handler_;
  }
  if (handler) handler(std::move(click));
}

std::shared_ptr<Menu> make_menu() { return std::make_shared<QtMenu>(); }

std::shared_ptr<MenuItem> make_item(const std::shared_ptr<ClickRelay>& relay, std::string_view text, bool enabled) {
  return std::make_shared<QtItem>(relay, text, enabled);
}

std::shared_ptr<CheckMenuItem> make_check_item(const std::shared_ptr<ClickRelay>& relay, std::string_view text,
                                               bool enabled, bool checked) {
  return std::make_shared<QtCheckItem>(relay, text, enabled, checked);
}

std::shared_ptr<Submenu> make_submenu(std::string_view text, bool enabled) {
  return std::make_shared<QtSubmenu>(text, enabled);
}

std::shared_ptr<Separator> make_separator() { return std::make_shared<QtSeparator>(); }

QMenu* native_menu(const Menu& menu) {
  // Returns null for any Menu not made by make_menu.
  const auto* qt_menu = dynamic_cast<const QtMenu*>(&menu);
  return qt_menu ? qt_menu->native() : nullptr;
}

}  // namespace nudgelet::platform::linux_backend::qt
