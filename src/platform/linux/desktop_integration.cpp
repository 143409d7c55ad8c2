#include "platform/linux/desktop_integration.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/os_files.hpp"
#include "support/text.hpp"
#include "support/ids.hpp"

namespace nudgelet::platform::linux_backend {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view autostart_file_name = "nudgelet-companion.desktop";
constexpr std::string_view data_folder_name = "Nudgelet Companion";

// An environment variable that holds an absolute path; XDG says relative ones are ignored.
std::optional<fs::path> absolute_dir_from_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  fs::path dir(value);
  if (!dir.is_absolute()) return std::nullopt;
  return dir;
}

// The single-instance lock file's name, without its ".lock".
constexpr std::string_view single_instance_lock_name = "Nudgelet-Companion-SingleInstance-BA6C6A3E";

// "<what> <path>: <the system's words for the cause>", the kind kept.
support::Error autostart_error(std::string_view what, const fs::path& path, const support::Error& cause) {
  return support::Error::custom(cause.kind(), std::string(what) + " " + path.string() + ": " + cause.message());
}

// One argument of an Exec line in double quotes: inside the quotes '"', '`', '$' and '\' take a
// backslash; then the value's own escapes apply (backslash doubled, line breaks and tabs as
// \n \t \r) and '%' is doubled so it is not read as a field code.
std::string quoted_exec_argument(std::string_view argument) {
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      case '%': value += "%%"; break;
      default: value += c;
    }
  }
  return value;
}

class FlockHandle final : public InstanceLock::Handle {
 public:
  explicit FlockHandle(int fd) : fd_(fd) {}
  ~FlockHandle() override { ::close(fd_); }  // closing the last descriptor drops the flock
  FlockHandle(const FlockHandle&) = delete;
  FlockHandle& operator=(const FlockHandle&) = delete;

 private:
  int fd_;
};

support::Result<fs::path> lock_directory() {
  if (auto runtime = absolute_dir_from_env("XDG_RUNTIME_DIR")) return *runtime;
  auto base = data_dir_base();
  if (!base) return support::fail(base.error());
  fs::path dir = *base / data_folder_name;
  if (auto made = create_private_dirs(dir); !made) return support::fail(made.error());
  return dir;
}

class LinuxDesktopIntegration final : public DesktopIntegration {
 public:
  LinuxDesktopIntegration(YesNoDialog dialog, NoticeDialog notice)
      : dialog_(std::move(dialog)), notice_(std::move(notice)) {}

  support::Status set_launch_on_startup(bool enabled, const fs::path& executable) override {
    auto path = autostart_entry_path();
    if (!path) {
      return support::fail(support::Error::custom(path.error().kind(),
                                                  "failed to find the autostart folder: " + path.error().message()));
    }
    const fs::path folder = path->parent_path();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return support::fail(autostart_error("failed to create the autostart folder", folder, error_from_code(ec)));
    if (enabled) {
      auto written = write_entry(*path, autostart_entry_text(executable));
      if (!written) return support::fail(autostart_error("failed to write the autostart entry", *path, written.error()));
    } else if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
      const support::Error cause = support::Error::from_errno(errno);
      return support::fail(autostart_error("failed to remove the autostart entry", *path, cause));
    }
    return {};
  }

  support::Result<std::optional<InstanceLock>> acquire_single_instance() override {
    auto dir = lock_directory();
    if (!dir) return support::fail(dir.error());
    const fs::path path = *dir / (std::string(single_instance_lock_name) + ".lock");
    // Close-on-exec, so the programs this process starts do not keep the lock alive.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return support::fail(support::Error::from_errno(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int code = errno;
      ::close(fd);
      if (code == EWOULDBLOCK) return std::optional<InstanceLock>();
      return support::fail(support::Error::from_errno(code));
    }
    return std::optional<InstanceLock>(InstanceLock(std::make_unique<FlockHandle>(fd)));
  }

  // Linux desktops theme their menus themselves; there is nothing to switch on.
  bool enable_dark_menus() override { return false; }

  // The dialog comes from the desktop toolkit. Without one no dialog can be shown, which every
  // caller treats as No, the safe answer for confirmations and pairing approvals alike.
  Answer show_yes_no_dialog(std::string_view caption, std::string_view text) override {
    return dialog_ ? dialog_(caption, text) : Answer::NotShown;
  }

  Answer show_notice_dialog(std::string_view caption, std::string_view text) override {
    return notice_ ? notice_(caption, text) : Answer::NotShown;
  }

  support::Result<fs::path> canonical_path(const fs::path& path) override {
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (ec) return support::fail(error_from_code(ec));
    return canonical;
  }

  // xdg-open's exit status says whether the folder was handed to a file manager.
  FileManager file_manager() const override { return {"xdg-open", true}; }

 private:
  // Written beside the target and renamed over it, so a reader never sees half an entry.
  static support::Status write_entry(const fs::path& path, std::string_view text) {
    auto id = support::new_uuid_v4();
    if (!id) return support::fail(id.error());
    fs::path temp = path;
    temp += "." + *id + ".tmp";
    auto status = write_file(temp, text, CreateMode::CreateNew, false);
    if (status) status = rename_over(temp, path);
    if (!status) {
      std::error_code ignored;
      fs::remove(temp, ignored);
    }
    return status;
  }

  YesNoDialog dialog_;
  NoticeDialog notice_;
};

}  // namespace

support::Result<fs::path> autostart_entry_path() {
  std::optional<fs::path> config = absolute_dir_from_env("XDG_CONFIG_HOME");
  if (!config) {
    auto home = absolute_dir_from_env("HOME");
    if (!home) return support::fail(support::Error::os(ENOENT, support::ErrorKind::NotFound, "HOME is not set"));
    config = *home / ".config";
  }
  return *config / "autostart" / autostart_file_name;
}

std::string autostart_entry_text(const fs::path& executable) {
  std::string text = "[Desktop Entry]\nType=Application\nName=";
  text += startup_entry_name;
  text += "\nExec=";
  text += quoted_exec_argument(support::utf8(executable));
  text += "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return text;
}

std::unique_ptr<DesktopIntegration> make_desktop_integration(YesNoDialog dialog, NoticeDialog notice) {
  return std::make_unique<LinuxDesktopIntegration>(std::move(dialog), std::move(notice));
}

}  // namespace nudgelet::platform::linux_backend
