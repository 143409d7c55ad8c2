/*
 * Simulates the desktop shell's event loop, menus, tray icon and popup windows on the test thread.
 * Every object the shell creates shares one FakeShellState through a shared_ptr. Through its shell
 * pointer they read the shell's fail_when hook and settings, and the shell clears that pointer on
 * destruction. FakeEventLoop::run installs the handler and runs the test's script, which drives
 * the loop through deliver, click, pump, advance and wake. When the script returns, run sends
 * LoopExiting only if exit was requested. Only the fields that proxies can touch from other
 * threads are guarded by the mutex.
 */
#include "fakes/fake_desktop_shell.hpp"

#include <algorithm>
#include <atomic>

#include "support/text.hpp"

namespace nudgelet::fakes {

using support::Error;
using support::fail;
using support::Result;
using support::Status;

// Kept alive by whichever of the shell, its loop, proxies, menus, items, icon, windows and
// framebuffers lives longest.
struct FakeShellState {
  std::shared_ptr<support::ManualClock> clock;
  FakeDesktopShell* shell = nullptr;  // for the settings and hooks; outlives the loop's use

  // Set from any thread.
  std::mutex mutex;
  platform::MenuClickHandler click_handler;
  std::deque<platform::MenuClick> posted;
  // Set once run has finished or the shell is destroyed; proxies then refuse new clicks.
  bool loop_ended = false;

  // Main thread.
  platform::DisplayLostHandler display_lost_handler;
  bool loop_created = false;
  bool exit_requested = false;
  bool running = false;
  platform::LoopHandler handler;
  std::function<void(FakeDesktopShell&)> script;
  FakeWakeUp wake_up;
  // One counter feeds both menu entry ids and window ids, so the two never share a number within
  // one shell.
  int next_id = 1;
  std::vector<platform::WindowId> redraws;
  // Weak, so the fake does not keep windows alive; live_popups reports only the windows the code
  // under test still holds.
  std::vector<std::weak_ptr<FakePopupWindow>> popups;
  int popups_created = 0;
  // Set by the tray icon's constructor and cleared by its destructor only while it still points at
  // that icon, so it names the newest icon that is alive.
  FakeTrayIcon* icon = nullptr;
  int icons_created = 0;
  std::vector<PresentedFrame> frames;

  // Asks the shell's fail_when hook whether this operation fails. With no hook, or once the shell
  // is destroyed, nothing fails.
  std::optional<Error> failure(std::string_view operation) const {
    if (shell && shell->fail_when) return shell->fail_when(operation);
    return std::nullopt;
  }
  // Ids read item-1, item-2 and so on in creation order, with gaps where windows took numbers.
  std::string new_id() { return "item-" + std::to_string(next_id++); }
};

namespace {

Status check(const FakeShellState& state, std::string_view operation) {
  if (auto e = state.failure(operation)) return fail(*e);
  return {};
}

// What plain items, check items and submenus share: an id from the shell, a text that can fail
// to change, and whether the item can be clicked.
template <class Interface>
class FakeLabelled : public Interface {
 public:
  FakeLabelled(std::shared_ptr<FakeShellState> state, std::string text, bool enabled)
      : state_(std::move(state)), id_(state_->new_id()), text_(std::move(text)), enabled_(enabled) {}
  std::string id() const override { return id_; }
  std::string text() const override { return text_; }
  Status set_text(std::string_view text) override {
    // The check runs before the text changes, so a failed set_text keeps the old text.
    if (auto s = check(*state_, "set_text"); !s) return s;
    text_ = text;
    return {};
  }
  bool enabled() const override { return enabled_; }

 protected:
  std::shared_ptr<FakeShellState> state_;

 private:
  std::string id_;
  std::string text_;
  bool enabled_;
};

using FakeItem = FakeLabelled<platform::MenuItem>;

class FakeCheckItem final : public FakeLabelled<platform::CheckMenuItem> {
 public:
  FakeCheckItem(std::shared_ptr<FakeShellState> state, std::string text, bool enabled, bool checked)
      : FakeLabelled(std::move(state), std::move(text), enabled), checked_(checked) {}
  bool checked() const override { return checked_; }
  // Unlike set_text, set_checked has no failure check.
  void set_checked(bool checked) override { checked_ = checked; }

 private:
  bool checked_;
};

class FakeSeparator final : public platform::Separator {
 public:
  explicit FakeSeparator(std::string id) : id_(std::move(id)) {}
  std::string id() const override { return id_; }

 private:
  std::string id_;
};

struct EntryList {
  std::vector<std::shared_ptr<platform::MenuEntry>> entries;

  Status append(const FakeShellState& state, std::string_view name, std::shared_ptr<platform::MenuEntry> entry) {
    // The operation is named after the container, e.g. append:menu, or append:Options for a
    // submenu labelled Options. A null entry is rejected only after the hook has passed.
    if (auto s = check(state, "append:" + std::string(name)); !s) return s;
    if (!entry) return fail("cannot append an empty menu entry");
    entries.push_back(std::move(entry));
    return {};
  }
  Status remove(const FakeShellState& state, std::string_view name, const platform::MenuEntry& entry) {
    if (auto s = check(state, "remove:" + std::string(name)); !s) return s;
    const std::string id = entry.id();
    // Entries match by id, not by pointer, and only the first match is removed. An id that is
    // absent is an error.
    auto it = std::ranges::find_if(entries, [&](const auto& e) { return e->id() == id; });
    if (it == entries.end()) return fail("menu entry " + id + " is not in " + std::string(name));
    entries.erase(it);
    return {};
  }
};

class FakeSubmenu final : public FakeLabelled<platform::Submenu> {
 public:
  using FakeLabelled::FakeLabelled;
  Status append(std::shared_ptr<platform::MenuEntry> entry) override {
    // The submenu's current text names its operations, so renaming it changes the string that
    // fail_when sees.
    return list_.append(*state_, text(), std::move(entry));
  }
  Status remove(const platform::MenuEntry& entry) override { return list_.remove(*state_, text(), entry); }
  std::vector<std::shared_ptr<platform::MenuEntry>> entries() const override { return list_.entries; }

 private:
  EntryList list_;
};

class FakeMenu final : public platform::Menu {
 public:
  explicit FakeMenu(std::shared_ptr<FakeShellState> state) : state_(std::move(state)) {}
  Status append(std::shared_ptr<platform::MenuEntry> entry) override {
    return list_.append(*state_, "menu", std::move(entry));
  }
  Status remove(const platform::MenuEntry& entry) override { return list_.remove(*state_, "menu", entry); }
  std::vector<std::shared_ptr<platform::MenuEntry>> entries() const override { return list_.entries; }

 private:
  std::shared_ptr<FakeShellState> state_;
  EntryList list_;
};

std::vector<std::shared_ptr<platform::MenuEntry>> children(const platform::MenuEntry& entry) {
  // Only submenus have children; every other kind yields an empty list.
  if (entry.kind() != platform::MenuEntryKind::Submenu) return {};
  return dynamic_cast<const platform::Submenu&>(entry).entries();
}

// Writes one line per entry and indents each submenu level by two more spaces. For example, a
// checked, disabled Sound inside submenu Options gives "submenu Options" and then "  check Sound
// [x] (disabled)".
void describe(const std::vector<std::shared_ptr<platform::MenuEntry>>& entries, const std::string& indent,
              std::vector<std::string>& out) {
  for (const auto& entry : entries) {
    switch (entry->kind()) {
      case platform::MenuEntryKind::Separator: out.push_back(indent + "separator"); break;
      case platform::MenuEntryKind::Item: {
        const auto& item = dynamic_cast<const platform::MenuItem&>(*entry);
        out.push_back(indent + "item " + item.text() + (item.enabled() ? "" : " (disabled)"));
        break;
      }
      case platform::MenuEntryKind::Check: {
        const auto& item = dynamic_cast<const platform::CheckMenuItem&>(*entry);
        out.push_back(indent + "check " + item.text() + (item.checked() ? " [x]" : " [ ]") +
                      (item.enabled() ? "" : " (disabled)"));
        break;
      }
      case platform::MenuEntryKind::Submenu: {
        const auto& item = dynamic_cast<const platform::Submenu&>(*entry);
        out.push_back(indent + "submenu " + item.text() + (item.enabled() ? "" : " (disabled)"));
        describe(item.entries(), indent + "  ", out);
        break;
      }
    }
  }
}

// Depth first: an entry is tested before its submenu's contents, so the first match in menu order
// wins.
std::shared_ptr<platform::MenuEntry> find_in(const std::vector<std::shared_ptr<platform::MenuEntry>>& entries,
                                             const std::function<bool(const platform::MenuEntry&)>& match) {
  for (const auto& entry : entries) {
    if (match(*entry)) return entry;
    if (auto found = find_in(children(*entry), match)) return found;
  }
  return nullptr;
}

class FakeActiveLoop final : public platform::ActiveLoop {
 public:
  explicit FakeActiveLoop(std::shared_ptr<FakeShellState> state) : state_(std::move(state)) {}

  // Only sets the flag. The script still runs to its end, while deliver sends nothing more once
  // the flag is set.
  void exit() override { state_->exit_requested = true; }
  // Only the latest deadline is kept. advance and wake read it, and nothing clears it.
  void wait_until(support::Instant deadline) override { state_->wake_up.deadline = deadline; }

  Result<std::shared_ptr<platform::Menu>> create_menu() override {
    if (auto s = check(*state_, "create_menu"); !s) return fail(s.error());
    return std::make_shared<FakeMenu>(state_);
  }
  Result<std::shared_ptr<platform::MenuItem>> create_item(std::string_view text, bool enabled) override {
    if (auto s = check(*state_, "create_item:" + std::string(text)); !s) return fail(s.error());
    return std::make_shared<FakeItem>(state_, std::string(text), enabled);
  }
  Result<std::shared_ptr<platform::CheckMenuItem>> create_check_item(std::string_view text, bool enabled,
                                                                     bool checked) override {
    if (auto s = check(*state_, "create_check_item:" + std::string(text)); !s) return fail(s.error());
    return std::make_shared<FakeCheckItem>(state_, std::string(text), enabled, checked);
  }
  Result<std::shared_ptr<platform::Submenu>> create_submenu(std::string_view text, bool enabled) override {
    if (auto s = check(*state_, "create_submenu:" + std::string(text)); !s) return fail(s.error());
    return std::make_shared<FakeSubmenu>(state_, std::string(text), enabled);
  }
  Result<std::shared_ptr<platform::Separator>> create_separator() override {
    if (auto s = check(*state_, "create_separator"); !s) return fail(s.error());
    return std::make_shared<FakeSeparator>(state_->new_id());
  }
  Result<std::unique_ptr<platform::TrayIcon>> create_tray_icon(platform::TrayIconSpec attributes) override {
    if (auto s = check(*state_, "create_tray_icon"); !s) return fail(s.error());
    return std::make_unique<FakeTrayIcon>(state_, std::move(attributes));
  }
  Result<std::shared_ptr<platform::PopupWindow>> create_popup_window(
      const platform::PopupWindowAttributes& attributes) override {
    if (auto s = check(*state_, "create_popup_window"); !s) return fail(s.error());
    const auto id = static_cast<platform::WindowId>(state_->next_id++);
    // Client sizes are logical sizes times this scale. Without a shell the scale is 1.
    const double scale = state_->shell ? state_->shell->popup_scale : 1.0;
    auto window = std::make_shared<FakePopupWindow>(state_, id, attributes, scale);
    state_->popups.push_back(window);
    ++state_->popups_created;
    return window;
  }
  Result<std::unique_ptr<platform::Framebuffer>> create_framebuffer(
      std::shared_ptr<platform::PopupWindow> window) override {
    if (auto s = check(*state_, "create_framebuffer"); !s) return fail(s.error());
    return std::make_unique<FakeFramebuffer>(state_, std::move(window));
  }

  std::vector<platform::Monitor> monitors() const override {
    // Each of these getters reads the test's settings through the shell and falls back to empty
    // values once the shell is gone.
    return state_->shell ? state_->shell->monitors : std::vector<platform::Monitor>{};
  }
  platform::PointerButtons pointer_buttons() const override {
    return state_->shell ? state_->shell->buttons : platform::PointerButtons{};
  }
  std::optional<platform::PhysicalPosition> cursor_position() const override {
    return state_->shell ? state_->shell->cursor : std::nullopt;
  }

 private:
  std::shared_ptr<FakeShellState> state_;
};

class FakeProxy final : public platform::EventLoopProxy {
 public:
  explicit FakeProxy(std::shared_ptr<FakeShellState> state) : state_(std::move(state)) {}
  bool send(platform::MenuClick click) override {
    std::lock_guard lock(state_->mutex);
    // After the loop has ended, a click is dropped and false tells the sender.
    if (state_->loop_ended) return false;
    state_->posted.push_back(std::move(click));
    return true;
  }

 private:
  std::shared_ptr<FakeShellState> state_;
};

}  // namespace

class FakeEventLoop final : public platform::EventLoop {
 public:
  explicit FakeEventLoop(FakeDesktopShell& shell) : shell_(shell) {}
  // Each proxy shares the state, so it stays valid after the shell is gone; its sends then return
  // false.
  std::shared_ptr<platform::EventLoopProxy> proxy() override { return std::make_shared<FakeProxy>(shell_.state_); }
  // There is no real loop: the script stands in for it, and run returns when the script does.
  Status run(platform::LoopHandler handler) override {
    auto& state = *shell_.state_;
    if (auto s = check(state, "run"); !s) return s;
    state.running = true;
    shell_.attach(std::move(handler));
    if (state.script) state.script(shell_);
    // exit_requested is read once, after the script has run. Without it the handler never sees
    // LoopExiting, and run fails after marking the loop ended.
    const bool exited = state.exit_requested;
    if (exited) state.handler(shell_.active(), platform::LoopExiting{});
    {
      std::lock_guard lock(state.mutex);
      // From here on, proxies refuse clicks.
      state.loop_ended = true;
    }
    state.running = false;
    if (!exited) return fail("scripted event loop ended without an exit request");
    return {};
  }

 private:
  FakeDesktopShell& shell_;
};

// --- Tray icon, windows, framebuffers ---------------------------------------------------------

FakeTrayIcon::FakeTrayIcon(std::shared_ptr<FakeShellState> state, platform::TrayIconSpec attributes)
    : tooltips{attributes.tooltip}, menu(std::move(attributes.menu)), icon(std::move(attributes.icon)), state_(std::move(state)) {
  // The newest icon becomes the shell's current one, replacing any earlier icon.
  state_->icon = this;
  ++state_->icons_created;
}

FakeTrayIcon::~FakeTrayIcon() {
  if (state_->icon == this) state_->icon = nullptr;
}

Status FakeTrayIcon::set_tooltip(std::string_view text) {
  if (auto s = check(*state_, "set_tooltip"); !s) return s;
  // Appends the text as it comes out of tooltip_units and a lossy UTF-16 to UTF-8 conversion,
  // after the initial tooltip from the spec.
  tooltips.push_back(support::utf16_to_utf8_lossy(platform::tooltip_units(text)));
  return {};
}

std::optional<platform::ScreenRect> FakeTrayIcon::rect() const {
  return state_->shell ? state_->shell->icon_rect : std::nullopt;
}

std::optional<platform::NativeWindowHandle> FakeTrayIcon::window_handle() const {
  return state_->shell ? state_->shell->icon_window : std::nullopt;
}

bool FakeTrayIcon::has_notification_area() const { return state_->shell && state_->shell->notification_area; }

// Rounds the logical size times scale to the nearest pixel. For example, a width of 301 at scale
// 1.5 gives 451.5 + 0.5, which truncates to 452.
FakePopupWindow::FakePopupWindow(std::shared_ptr<FakeShellState> state, platform::WindowId id,
                                 platform::PopupWindowAttributes attrs, double scale)
    : attributes(std::move(attrs)),
      visible(attributes.visible),
      state_(std::move(state)),
      id_(id),
      client_size_{static_cast<std::uint32_t>(attributes.logical_width * scale + 0.5),
                   static_cast<std::uint32_t>(attributes.logical_height * scale + 0.5)} {}

FakePopupWindow::~FakePopupWindow() = default;

void FakePopupWindow::move_to(platform::PhysicalPosition position) {
  position_ = position;
}

void FakePopupWindow::request_redraw() {
  // A window asks for a redraw at most once per queue entry, however often it calls, until deliver
  // takes it.
  if (std::ranges::find(state_->redraws, id_) == state_->redraws.end()) state_->redraws.push_back(id_);
}

FakeFramebuffer::FakeFramebuffer(std::shared_ptr<FakeShellState> state, std::shared_ptr<platform::PopupWindow> window)
    : state_(std::move(state)), window_(std::move(window)) {}

Status FakeFramebuffer::resize(platform::PhysicalSize size) {
  if (auto s = check(*state_, "resize"); !s) return s;
  size_ = size;
  return {};
}

Status FakeFramebuffer::present(std::span<const std::uint32_t> pixels) {
  if (auto s = check(*state_, "present"); !s) return s;
  // present needs a prior resize, and exactly width times height pixels; for example, 4 by 3 takes
  // 12.
  if (!size_) return fail("framebuffer presented before it was given a size");
  if (pixels.size() != std::size_t{size_->width} * size_->height) return fail("framebuffer size mismatch");
  // Pixels are copied along with the window's id, so tests can inspect the frames later.
  state_->frames.push_back(PresentedFrame{window_->id(), *size_, {pixels.begin(), pixels.end()}});
  return {};
}

// --- The shell ----------------------------------------------------------------------------

FakeDesktopShell::FakeDesktopShell(std::shared_ptr<support::ManualClock> clock)
    : state_(std::make_shared<FakeShellState>()), active_(std::make_unique<FakeActiveLoop>(state_)) {
  state_->clock = std::move(clock);
  // Set before anything else is created, so every object made afterwards sees the shell's
  // settings.
  state_->shell = this;
}

FakeDesktopShell::~FakeDesktopShell() {
  // With the pointer null, surviving objects stop asking fail_when and fall back to their
  // defaults.
  state_->shell = nullptr;
  // The handlers may hold proxies, which hold the state: break the cycle.
  state_->handler = nullptr;
  state_->script = nullptr;
  state_->display_lost_handler = nullptr;
  std::lock_guard lock(state_->mutex);
  state_->click_handler = nullptr;
  // Proxies held elsewhere may outlive the shell; this makes them refuse clicks.
  state_->loop_ended = true;
}

Result<std::unique_ptr<platform::EventLoop>> FakeDesktopShell::create_event_loop() {
  if (auto s = check(*state_, "create_event_loop"); !s) return fail(s.error());
  // Only one loop per shell: a second call fails even after the first loop has finished.
  if (state_->loop_created) return fail("an event loop already exists in this process");
  state_->loop_created = true;
  return std::make_unique<FakeEventLoop>(*this);
}

void FakeDesktopShell::set_menu_click_handler(platform::MenuClickHandler handler) {
  std::lock_guard lock(state_->mutex);
  state_->click_handler = std::move(handler);
}

void FakeDesktopShell::set_display_lost_handler(platform::DisplayLostHandler handler) {
  state_->display_lost_handler = std::move(handler);
}

void FakeDesktopShell::script(std::function<void(FakeDesktopShell&)> steps) { state_->script = std::move(steps); }

platform::ActiveLoop& FakeDesktopShell::active() { return *active_; }

void FakeDesktopShell::attach(platform::LoopHandler handler) { state_->handler = std::move(handler); }

// Mirrors one loop iteration: it sends the event, then drains redraw requests, including any that
// the handlers queue along the way, and ends with AboutToWait. Nothing is sent before run installs
// a handler or after exit is requested.
void FakeDesktopShell::deliver(const platform::LoopEvent& event) {
  if (state_->exit_requested || !state_->handler) return;
  state_->handler(active(), event);
  while (!state_->exit_requested && !state_->redraws.empty()) {
    const auto window = state_->redraws.front();
    state_->redraws.erase(state_->redraws.begin());
    state_->handler(active(), platform::WindowEventFor{window, {platform::WindowEvent::Kind::RedrawRequested}});
  }
  if (!state_->exit_requested) state_->handler(active(), platform::AboutToWait{});
}

void FakeDesktopShell::window_event(platform::WindowId window, platform::WindowEvent event) {
  deliver(platform::WindowEventFor{window, event});
}

bool FakeDesktopShell::click(std::string_view id) {
  std::shared_ptr<platform::MenuEntry> entry;
  // The id is searched anywhere in the current icon's menu. Unknown ids, or no menu, return false
  // without calling the handler.
  if (auto m = menu()) {
    entry = find_in(m->entries(), [&](const platform::MenuEntry& e) { return e.id() == id; });
  }
  if (!entry) return false;
  // A check item flips before the handler runs, so the handler sees the new state.
  if (entry->kind() == platform::MenuEntryKind::Check) {
    auto& check_item = dynamic_cast<platform::CheckMenuItem&>(*entry);
    check_item.set_checked(!check_item.checked());
  }
  platform::MenuClickHandler handler;
  {
    std::lock_guard lock(state_->mutex);
    // Copied under the lock and called outside it, because a handler that posts through a proxy
    // takes the same lock.
    handler = state_->click_handler;
  }
  if (handler) handler(platform::MenuClick{std::string(id)});
  // Clicks the handler posted through a proxy reach the loop handler here.
  pump();
  return true;
}

bool FakeDesktopShell::click_text(std::string_view text) {
  // Clicks the first non-separator entry, depth first, whose text matches.
  auto entry = find_entry(text);
  return entry && click(entry->id());
}

void FakeDesktopShell::pump() {
  for (;;) {
    std::optional<platform::MenuClick> next;
    {
      std::lock_guard lock(state_->mutex);
      // The lock is released before each delivery so that the loop handler may post more clicks,
      // which this loop then picks up.
      if (!state_->posted.empty()) {
        next = std::move(state_->posted.front());
        state_->posted.pop_front();
      }
    }
    if (!next) break;
    deliver(*next);
  }
  // Gives queued redraws a turn even when no click was posted.
  if (!state_->redraws.empty()) deliver(platform::OtherLoopEvent{});
}

void FakeDesktopShell::advance(support::Duration by) {
  state_->clock->advance(by);
  // An event is sent only once the clock reaches the deadline. Because the deadline stays set,
  // each later advance past it sends another event until the handler sets a new one.
  if (state_->wake_up.deadline && state_->clock->now() >= *state_->wake_up.deadline) deliver(platform::OtherLoopEvent{});
}

bool FakeDesktopShell::wake() {
  if (!state_->wake_up.deadline) return false;
  // Moves the clock forward to the deadline but never back, then delivers anyway. It returns false
  // only when there is no deadline.
  if (state_->clock->now() < *state_->wake_up.deadline) state_->clock->set(*state_->wake_up.deadline);
  deliver(platform::OtherLoopEvent{});
  return true;
}

bool FakeDesktopShell::exit_requested() const { return state_->exit_requested; }
bool FakeDesktopShell::loop_created() const { return state_->loop_created; }
bool FakeDesktopShell::has_click_handler() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<bool>(state_->click_handler);
}
const platform::DisplayLostHandler& FakeDesktopShell::display_lost_handler() const {
  return state_->display_lost_handler;
}

platform::MenuClickHandler FakeDesktopShell::click_handler() const {
  std::lock_guard lock(state_->mutex);
  return state_->click_handler;
}
FakeWakeUp FakeDesktopShell::wake_up() const { return state_->wake_up; }
FakeTrayIcon* FakeDesktopShell::tray_icon() const { return state_->icon; }
int FakeDesktopShell::tray_icons_created() const { return state_->icons_created; }
std::shared_ptr<platform::Menu> FakeDesktopShell::menu() const {
  // The menu is the one the current tray icon was created with; there is none with no icon.
  return state_->icon ? state_->icon->menu : nullptr;
}

std::vector<std::string> FakeDesktopShell::describe_menu() const {
  std::vector<std::string> out;
  if (auto m = menu()) describe(m->entries(), "", out);
  return out;
}

std::shared_ptr<platform::MenuEntry> FakeDesktopShell::find_entry(std::string_view text) const {
  auto m = menu();
  if (!m) return nullptr;
  return find_in(m->entries(), [&](const platform::MenuEntry& e) {
    // Separators carry no text, so they never match.
    if (e.kind() == platform::MenuEntryKind::Separator) return false;
    return dynamic_cast<const platform::MenuItem&>(e).text() == text;
  });
}

std::vector<std::shared_ptr<FakePopupWindow>> FakeDesktopShell::live_popups() const {
  std::vector<std::shared_ptr<FakePopupWindow>> out;
  for (const auto& weak : state_->popups)
    if (auto window = weak.lock()) out.push_back(std::move(window));
  return out;
}

int FakeDesktopShell::popups_created() const { return state_->popups_created; }

std::shared_ptr<FakePopupWindow> FakeDesktopShell::latest_popup() const {
  // Gives null when the newest window is gone, even if older windows still live.
  return state_->popups.empty() ? nullptr : state_->popups.back().lock();
}

const std::vector<PresentedFrame>& FakeDesktopShell::frames() const { return state_->frames; }
std::shared_ptr<support::ManualClock> FakeDesktopShell::clock() const { return state_->clock; }

}  // namespace nudgelet::fakes
