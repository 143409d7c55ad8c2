// The libsecret credential store: without a Secret Service every call is a failure, not a hang;
// with a real keyring (gnome-keyring-daemon on a private session bus, when installed) the three
// outcomes of reading are told apart.
#include "platform/linux/credential_store_libsecret.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.hpp"

namespace nudgelet::platform {
namespace {

using nudgelet::testing::ScopedEnv;
using nudgelet::testing::TempDir;

// Points the session bus at a socket path that nothing listens on and removes DISPLAY, so no
// service can be reached or started; opening an entry still succeeds, and only reading, writing
// and deleting fail.
TEST(LibsecretStore, WithoutASessionBusEveryCallFails) {
  TempDir tmp;
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp / "no-bus").string());
  ScopedEnv display("DISPLAY", std::nullopt);
  auto store = linux_backend::make_credential_store();
  auto entry = store->open_entry("Nudgelet Companion test", "pairing-token");
  ASSERT_TRUE(entry);
  auto read = (*entry)->read_secret();
  ASSERT_FALSE(read);
  // The failure must carry a message, not an empty error.
  EXPECT_FALSE(read.error().display().empty());
  EXPECT_FALSE((*entry)->write_secret("token"));
  EXPECT_FALSE((*entry)->delete_secret());
}

// Leaves the environment's bus as it is: the 1281-byte secret must be refused with a message
// naming 2560, whatever service is present.
TEST(LibsecretStore, RefusesSecretsOverTheStoreLimitBeforeCallingTheService) {
  auto store = linux_backend::make_credential_store();
  auto entry = store->open_entry("Nudgelet Companion test", "pairing-token");
  ASSERT_TRUE(entry);
  auto written = (*entry)->write_secret(std::string(1281, 'x'));
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().display().find("2560"), std::string::npos);
}

// The bus daemons' own complaints (fd limits, rejected messages) are not the test's output.
void quiet() {
  // Redirects standard output and error to /dev/null; it is called in the forked child before
  // exec, so the daemon inherits the redirection. If /dev/null cannot be opened, the streams stay
  // as they are.
  int null = ::open("/dev/null", O_WRONLY);
  if (null >= 0) {
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::close(null);
  }
}

// A private session bus on which the Secret Service is "activatable" but never starts answering,
// as when a keyring daemon waits for a password dialog.
class SilentSecretServiceBus {
 public:
  // The service file makes activation start a sleep that never claims the secrets name, and the
  // bus configuration listens on a socket inside the temp folder and allows every send and
  // ownership.
  explicit SilentSecretServiceBus(const TempDir& tmp) {
    std::filesystem::create_directories(tmp / "services");
    std::ofstream(tmp / "services" / "org.freedesktop.secrets.service")
        << "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=/bin/sleep 20\n";
    std::ofstream(tmp / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << (tmp / "bus").string() << "</listen><servicedir>" << (tmp / "services").string()
        << "</servicedir><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    pid_ = ::fork();
    // The child moves into its own process group so that the destructor's signal to the group
    // reaches the daemon and anything it activated; a failed exec exits with 127.
    if (pid_ == 0) {
      ::setpgid(0, 0);
      quiet();
      std::string config = "--config-file=" + (tmp / "bus.conf").string();
      ::execlp("dbus-daemon", "dbus-daemon", "--nofork", "--nopidfile", config.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Waits up to 100 times 20 ms, two seconds, for the socket file; the address is set even if
    // the file never appears.
    for (int i = 0; i < 100 && !std::filesystem::exists(tmp / "bus"); ++i) ::usleep(20000);
    address_ = "unix:path=" + (tmp / "bus").string();
  }
  ~SilentSecretServiceBus() {
    // Signals the whole group through the negative pid, then reaps the direct child so no zombie
    // is left.
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  SilentSecretServiceBus(const SilentSecretServiceBus&) = delete;
  SilentSecretServiceBus& operator=(const SilentSecretServiceBus&) = delete;
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

TEST(LibsecretStore, AServiceThatNeverAnswersIsAFailureAfterTheBound) {
  TempDir tmp;
  SilentSecretServiceBus bus_daemon(tmp);
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", bus_daemon.address());
  ScopedEnv display("DISPLAY", std::nullopt);
  // A 200 ms bound on each service call; both the read and the write must report TimedOut rather
  // than a generic failure.
  auto store = linux_backend::make_credential_store(std::chrono::milliseconds(200));
  auto entry = *store->open_entry("Nudgelet Companion test", "pairing-token");
  auto read = entry->read_secret();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), support::ErrorKind::TimedOut) << read.error().display();
  auto written = entry->write_secret("token");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), support::ErrorKind::TimedOut) << written.error().display();
}

// A private session bus with an unlocked gnome-keyring of its own, for the life of the test.
class PrivateKeyring {
 public:
  explicit PrivateKeyring(const TempDir& tmp) {
    std::string daemon = find_daemon();
    // Without a daemon the address stays empty, which the test reads as a reason to skip.
    if (daemon.empty()) return;
    std::filesystem::create_directories(tmp / "runtime");
    std::filesystem::create_directories(tmp / "home");
    // dbus-run-session prints nothing about its address, so the child shell writes it out.
    std::string script = "echo \"$DBUS_SESSION_BUS_ADDRESS\" > '" + (tmp / "address").string() +
                         "'; printf 'nudgelet-test' | '" + daemon +
                         "' --foreground --unlock --components=secrets >/dev/null 2>&1 & sleep 600";
    // The child runs in its own group with HOME and the XDG folders inside the temp folder, so the
    // keyring files and the session are private; the shell feeds a fixed password to unlock the
    // daemon in the background and sleeps to keep the session alive.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      quiet();
      ::setenv("HOME", (tmp / "home").c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", (tmp / "runtime").c_str(), 1);
      ::setenv("XDG_DATA_HOME", (tmp / "home").c_str(), 1);
      ::unsetenv("DISPLAY");
      ::execlp("dbus-run-session", "dbus-run-session", "--", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Polls the address file every 50 ms up to 100 times, five seconds; a missing file leaves the
    // line empty and the loop goes on.
    for (int i = 0; i < 100 && address_.empty(); ++i) {
      ::usleep(50000);
      std::ifstream in(tmp / "address");
      std::getline(in, address_);
    }
  }
  ~PrivateKeyring() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  const std::string& address() const { return address_; }

 private:
  static std::string find_daemon() {
    // A non-empty environment override wins; otherwise the first executable in /usr/bin, then
    // /usr/local/bin, else an empty string.
    if (const char* given = std::getenv("NUDGELET_GNOME_KEYRING_DAEMON"); given && *given) return given;
    for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
      std::string path = std::string(dir) + "/gnome-keyring-daemon";
      if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
  }
  pid_t pid_ = -1;
  std::string address_;
};

// The secret read, or "<failure: ...>" so that a failure shows in the comparison.
std::optional<std::string> read_or_failure(CredentialEntry& entry) {
  auto read = entry.read_secret();
  // Turning a failure into a present string makes an EXPECT_EQ against a token or nullopt fail and
  // show the error text.
  if (!read) return "<failure: " + read.error().display() + ">";
  return *read;
}

TEST(LibsecretStore, RealKeyringStoresReadsAndDeletes) {
  TempDir tmp;
  PrivateKeyring keyring(tmp);
  if (keyring.address().empty()) GTEST_SKIP() << "gnome-keyring-daemon is not installed";
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", keyring.address());
  ScopedEnv display("DISPLAY", std::nullopt);
  auto store = linux_backend::make_credential_store(std::chrono::milliseconds(10000));
  auto entry = *store->open_entry("Nudgelet Companion test", "pairing-token");
  auto other = *store->open_entry("Nudgelet Companion test", "another-user");

  // The service may still be starting: the first answer that is not a failure counts.
  support::Result<std::optional<std::string>> first = entry->read_secret();
  // Retries every 100 ms, for up to 20 more reads, while the freshly started daemon still fails.
  for (int i = 0; i < 20 && !first; ++i) {
    ::usleep(100000);
    first = entry->read_secret();
  }
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(*first, std::nullopt);

  // Leading and trailing spaces and bytes outside ASCII must come back unchanged.
  const std::string token = " t\xc3\xa9st-token ";
  auto written = entry->write_secret(token);
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(read_or_failure(*entry), token);
  // Another account under the same service stays empty, so entries are told apart by account.
  EXPECT_EQ(read_or_failure(*other), std::nullopt);
  ASSERT_TRUE(entry->write_secret("replaced"));
  EXPECT_EQ(read_or_failure(*entry), "replaced");
  // The value_or defaults make a failure fail each check: the first delete must report true, and
  // the second false because nothing is left.
  EXPECT_EQ(entry->delete_secret().value_or(false), true);
  EXPECT_EQ(entry->delete_secret().value_or(true), false);
  EXPECT_EQ(read_or_failure(*entry), std::nullopt);
}

}  // namespace
}  // namespace nudgelet::platform
