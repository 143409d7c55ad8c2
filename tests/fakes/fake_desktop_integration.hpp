#pragma once
// Desktop integration in memory: the start-up entry as a value, a single-instance lock shared by
// everyone using this fake, dialog answers from a script, canonical paths from a table.

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/desktop_integration.hpp"

namespace nudgelet::fakes {

class FakeDesktopIntegration final : public platform::DesktopIntegration {
 public:
  FakeDesktopIntegration();

  // --- start-up entry
  // The executable the entry starts, none when there is no entry.
  std::optional<std::filesystem::path> startup_entry() const;
  // Makes the next set_launch_on_startup calls fail with this error, leaving the entry alone
  // (none: work normally).
  void fail_launch_on_startup(std::optional<support::Error> error);
  // (enabled, executable) of every call, in order.
  std::vector<std::pair<bool, std::filesystem::path>> startup_calls() const;

  // --- single instance
  // Makes acquire_single_instance fail with this error (none: work normally).
  void fail_single_instance(std::optional<support::Error> error);
  // Whether a lock handed out by this fake is still held.
  bool instance_held() const;

  // --- dark menus
  void set_dark_menus_available(bool available);
  int dark_menu_calls() const;

  // --- dialogs
  // Answers for the next dialogs, in order (true: Yes). With the script used up, dialogs fail.
  void script_answers(std::vector<bool> answers);
  // Answers every dialog through this function instead (it may block, as a real dialog does).
  void set_dialog_handler(std::function<platform::Answer(std::string_view caption, std::string_view text)> handler);
  // (caption, text) of every dialog shown, in order.
  std::vector<std::pair<std::string, std::string>> dialogs() const;
  // (caption, text) of every notice shown (each is closed at once), in order.
  std::vector<std::pair<std::string, std::string>> notices() const;

  // --- folders
  // canonical_path(from) gives `to`; paths not in the table fail to canonicalise.
  void set_canonical(std::filesystem::path from, std::filesystem::path to);
  void set_file_manager(platform::FileManager manager);

  support::Status set_launch_on_startup(bool enabled, const std::filesystem::path& executable) override;
  support::Result<std::optional<platform::InstanceLock>> acquire_single_instance() override;
  bool enable_dark_menus() override;
  platform::Answer show_yes_no_dialog(std::string_view caption, std::string_view text) override;
  platform::Answer show_notice_dialog(std::string_view caption, std::string_view text) override;
  support::Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) override;
  platform::FileManager file_manager() const override;

 private:
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> startup_entry_;
  std::optional<support::Error> startup_error_;
  std::vector<std::pair<bool, std::filesystem::path>> startup_calls_;
  std::optional<support::Error> instance_error_;
  std::shared_ptr<std::atomic<bool>> instance_held_;
  bool dark_menus_available_ = false;
  int dark_menu_calls_ = 0;
  std::deque<bool> answers_;
  std::function<platform::Answer(std::string_view, std::string_view)> dialog_handler_;
  std::vector<std::pair<std::string, std::string>> dialogs_;
  std::vector<std::pair<std::string, std::string>> notices_;
  std::map<std::filesystem::path, std::filesystem::path> canonical_;
  platform::FileManager file_manager_{"fake-file-manager", true};
};

}  // namespace nudgelet::fakes
