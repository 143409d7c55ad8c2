/*
 * Implements the in-memory desktop integration. Each setter and each overridden platform call
 * takes the one mutex, records what it was asked and answers from values the test set beforehand.
 * The single-instance lock is an atomic flag held through a shared_ptr by the fake and by every
 * handle it hands out, so a handle can clear the flag even after the fake is gone. Dialogs take
 * their answers from a queue or from a handler, and the handler is called outside the lock.
 */
#include "fakes/fake_desktop_integration.hpp"

#include <atomic>
#include <cerrno>

namespace nudgelet::fakes {

namespace {
// Destroying the handle clears the shared flag, which lets the next acquire succeed. Copying is
// deleted because each copy would clear the flag on its own.
class FakeLockHandle final : public platform::InstanceLock::Handle {
 public:
  explicit FakeLockHandle(std::shared_ptr<std::atomic<bool>> held) : held_(std::move(held)) {}
  ~FakeLockHandle() override { *held_ = false; }
  FakeLockHandle(const FakeLockHandle&) = delete;
  FakeLockHandle& operator=(const FakeLockHandle&) = delete;

 private:
  std::shared_ptr<std::atomic<bool>> held_;
};
}  // namespace

// The flag starts false, so the first acquire succeeds.
FakeDesktopIntegration::FakeDesktopIntegration() : instance_held_(std::make_shared<std::atomic<bool>>(false)) {}

std::optional<std::filesystem::path> FakeDesktopIntegration::startup_entry() const {
  std::lock_guard lock(mutex_);
  return startup_entry_;
}

void FakeDesktopIntegration::fail_launch_on_startup(std::optional<support::Error> error) {
  std::lock_guard lock(mutex_);
  startup_error_ = std::move(error);
}

std::vector<std::pair<bool, std::filesystem::path>> FakeDesktopIntegration::startup_calls() const {
  std::lock_guard lock(mutex_);
  return startup_calls_;
}

void FakeDesktopIntegration::fail_single_instance(std::optional<support::Error> error) {
  std::lock_guard lock(mutex_);
  instance_error_ = std::move(error);
}

// Reads the atomic without the mutex, since handle destructors change it without taking that
// mutex.
bool FakeDesktopIntegration::instance_held() const { return *instance_held_; }

void FakeDesktopIntegration::set_dark_menus_available(bool available) {
  std::lock_guard lock(mutex_);
  dark_menus_available_ = available;
}

int FakeDesktopIntegration::dark_menu_calls() const {
  std::lock_guard lock(mutex_);
  return dark_menu_calls_;
}

void FakeDesktopIntegration::script_answers(std::vector<bool> answers) {
  std::lock_guard lock(mutex_);
  // Replaces any answers left over from an earlier script.
  answers_.assign(answers.begin(), answers.end());
}

void FakeDesktopIntegration::set_dialog_handler(
    std::function<platform::Answer(std::string_view, std::string_view)> handler) {
  std::lock_guard lock(mutex_);
  dialog_handler_ = std::move(handler);
}

std::vector<std::pair<std::string, std::string>> FakeDesktopIntegration::dialogs() const {
  std::lock_guard lock(mutex_);
  return dialogs_;
}

std::vector<std::pair<std::string, std::string>> FakeDesktopIntegration::notices() const {
  std::lock_guard lock(mutex_);
  return notices_;
}

void FakeDesktopIntegration::set_canonical(std::filesystem::path from, std::filesystem::path to) {
  std::lock_guard lock(mutex_);
  canonical_[std::move(from)] = std::move(to);
}

void FakeDesktopIntegration::set_file_manager(platform::FileManager manager) {
  std::lock_guard lock(mutex_);
  file_manager_ = std::move(manager);
}

support::Status FakeDesktopIntegration::set_launch_on_startup(bool enabled, const std::filesystem::path& executable) {
  std::lock_guard lock(mutex_);
  // The call is logged before the injected error is checked, so a failing call still appears in
  // startup_calls while the entry stays as it was.
  startup_calls_.emplace_back(enabled, executable);
  if (startup_error_) return support::fail(*startup_error_);
  if (enabled) {
    startup_entry_ = executable;
  } else {
    startup_entry_.reset();
  }
  return {};
}

support::Result<std::optional<platform::InstanceLock>> FakeDesktopIntegration::acquire_single_instance() {
  std::lock_guard lock(mutex_);
  if (instance_error_) return support::fail(*instance_error_);
  // exchange sets the flag and returns its old value. A true result means a handle already holds
  // the lock, and the caller gets success with no lock, not an error.
  if (instance_held_->exchange(true)) return std::optional<platform::InstanceLock>();
  return std::optional<platform::InstanceLock>(
      platform::InstanceLock(std::make_unique<FakeLockHandle>(instance_held_)));
}

bool FakeDesktopIntegration::enable_dark_menus() {
  std::lock_guard lock(mutex_);
  ++dark_menu_calls_;
  return dark_menus_available_;
}

platform::Answer FakeDesktopIntegration::show_yes_no_dialog(std::string_view caption, std::string_view text) {
  std::function<platform::Answer(std::string_view, std::string_view)> handler;
  {
    std::lock_guard lock(mutex_);
    dialogs_.emplace_back(std::string(caption), std::string(text));
    // A handler, when set, takes priority and leaves the scripted answers untouched.
    if (!dialog_handler_) {
      // An exhausted script answers NotShown, but the dialog is still logged.
      if (answers_.empty()) return platform::Answer::NotShown;
      const bool yes = answers_.front();
      answers_.pop_front();
      return yes ? platform::Answer::Yes : platform::Answer::No;
    }
    handler = dialog_handler_;
  }
  return handler(caption, text);  // outside the lock: a handler may block like a real dialog
}

platform::Answer FakeDesktopIntegration::show_notice_dialog(std::string_view caption, std::string_view text) {
  std::lock_guard lock(mutex_);
  notices_.emplace_back(std::string(caption), std::string(text));
  // Notices are logged and always answered Yes.
  return platform::Answer::Yes;
}

support::Result<std::filesystem::path> FakeDesktopIntegration::canonical_path(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  auto found = canonical_.find(path);
  // Lookup is by exact path value with no normalisation. A miss fails as ENOENT.
  if (found == canonical_.end()) return support::fail(support::Error::from_errno(ENOENT));
  return found->second;
}

platform::FileManager FakeDesktopIntegration::file_manager() const {
  std::lock_guard lock(mutex_);
  return file_manager_;
}

}  // namespace nudgelet::fakes
