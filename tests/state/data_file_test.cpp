// The three data files in a hostile data folder. A read that failed for a reason that says nothing
// about the file (no descriptors or memory left) leaves every file and the credential store alone;
// FIFOs, sockets, devices and huge files take the damaged file's path at once, without waiting or
// reading them whole.
#include "state/data_file.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include "platform/win32/os_win_error.hpp"
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/os_files.hpp"
#include "state/config.hpp"
#include "state/devices.hpp"
#include "state/tls.hpp"
#include "state_fixture.hpp"
#include "support/log.hpp"

namespace nudgelet::state {
namespace {

using support::Error;
using testing_support::put;
using testing_support::slurp;
namespace log = support::log;

// These are the exact texts the loaders log. capture.find matches on them, so an "unreadable"
// event (the read failed) and a "corrupt" event (bytes were read but rejected) are told apart only
// by the message text.
constexpr std::string_view config_unreadable = "Nudgelet config file is unreadable; resetting to defaults";
constexpr std::string_view config_corrupt = "Nudgelet config file is corrupt; resetting to defaults";
constexpr std::string_view devices_unreadable =
    "Nudgelet paired-device file is unreadable; starting with no paired devices";
constexpr std::string_view devices_corrupt = "Nudgelet paired-device file is corrupt; starting with no paired devices";

// The three files as a running companion leaves them: a configuration of the user's, one paired
// phone and the identity.
class HostileDataFiles : public testing_support::StateTest {
 protected:
  // The saved config has a non-default device_name, so a reset to the defaults shows as a name
  // change. The approval writes the devices file. The identity call creates the TLS file because
  // none exists yet, so later calls in each test only read it.
  void SetUp() override {
    put(config_file(), R"({"device_name": "Den PC", "allow_input_commands": true})");
    ASSERT_TRUE(load_config_at(store_, files_, config_file()));
    auto registry = load_devices(files_, data_dir());
    ASSERT_TRUE(registry);
    approve_device(*registry, "phone-1", "Pixel", "token-1");
    ASSERT_TRUE(load_or_create_tls_identity(files_, data_dir()));
    // Store writes made during setup. Later checks compare against this count, so any write made
    // by a loader shows as an increase.
    token_writes_ = store_.writes();
  }

  // A rewrite that leaves the same bytes still counts as a change, because the replaced file has a
  // new identity.
  struct FileState {
    std::string bytes;
    std::optional<std::uint64_t> identity;
    // The defaulted equality lets two folder() maps be compared as a whole.
    bool operator==(const FileState&) const = default;
  };
  // Every file of the data folder: its bytes and which file it is (a rewrite makes a new one).
  std::map<std::string, FileState> folder() const {
    // Keyed by file name, so an added temporary or a removed file changes the map just as changed
    // bytes do.
    std::map<std::string, FileState> out;
    for (const std::string& name : names_in(data_dir())) {
      const fs::path p = data_dir() / name;
      out[name] = {slurp(p), testing_support::file_identity(p)};
    }
    return out;
  }

  // What a failure that says nothing about the files must leave: no event, no write, the error
  // passed up with its kind and OS code.
  void expect_all_left_alone(const Error& injected) {
    const auto before = folder();
    log::Capture capture;
    // Every read through files_ now fails with the injected error, so all three loaders see the
    // same failure. The reset comes before any ASSERT could return early.
    files_.fail_reads(injected);
    auto config = load_config_at(store_, files_, config_file());
    auto devices = load_devices(files_, data_dir());
    auto identity = load_or_create_tls_identity(files_, data_dir());
    files_.fail_reads(std::nullopt);

    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().kind(), injected.kind());
    EXPECT_EQ(config.error().os_code(), injected.os_code());
    EXPECT_EQ(config.error().display(), "failed to read " + config_file().string() + ": " + injected.display());
    ASSERT_FALSE(devices);
    EXPECT_EQ(devices.error().os_code(), injected.os_code());
    EXPECT_EQ(devices.error().display(), "failed to read " + devices_file().string() + ": " + injected.display());
    ASSERT_FALSE(identity);
    EXPECT_EQ(identity.error(), injected);
    // No event of either kind is logged: neither "unreadable" nor "corrupt".
    EXPECT_TRUE(capture.events().empty());
    EXPECT_EQ(folder(), before);
    EXPECT_EQ(store_.writes(), token_writes_);
  }

  int token_writes_ = 0;
};

TEST_F(HostileDataFiles, NoDescriptorsOrMemoryLeftReplacesNothing) {
  struct Case {
    const char* name;
    Error error;
  };
#ifdef _WIN32
  const Case cases[] = {
      {"too many open files", platform::win32::windows_error(ERROR_TOO_MANY_OPEN_FILES)},
      {"not enough memory", platform::win32::windows_error(ERROR_NOT_ENOUGH_MEMORY)},
      {"out of memory", platform::win32::windows_error(ERROR_OUTOFMEMORY)},
      {"no system resources", platform::win32::windows_error(ERROR_NO_SYSTEM_RESOURCES)},
  };
#else
  // On POSIX, EINTR and EAGAIN are grouped with descriptor and memory exhaustion. Each one must
  // leave every file and the store untouched, just as EMFILE does.
  const Case cases[] = {
      {"too many open files in the process", Error::from_errno(EMFILE)},
      {"too many open files in the system", Error::from_errno(ENFILE)},
      {"out of memory", Error::from_errno(ENOMEM)},
      {"interrupted", Error::from_errno(EINTR)},
      {"would block", Error::from_errno(EAGAIN)},
  };
#endif
  for (const Case& c : cases) {
    // The helper runs identical checks for every case, so the trace is what names the failing
    // case.
    SCOPED_TRACE(c.name);
    expect_all_left_alone(c.error);
  }
}

// Unlike exhaustion, a denied read does tell something about the file. The config and device
// loaders log "unreadable" and fall back, while the identity loader returns the error and never
// makes a new identity.
TEST_F(HostileDataFiles, AccessDeniedIsStillUnreadable) {
#ifdef _WIN32
  const Error denied = platform::win32::windows_error(ERROR_ACCESS_DENIED);
#else
  const Error denied = Error::from_errno(EACCES);
#endif
  const std::string devices_before = slurp(devices_file()), tls_before = slurp(tls_file());
  log::Capture capture;
  files_.fail_reads(denied);
  auto devices = load_devices(files_, data_dir());
  ASSERT_TRUE(devices);
  EXPECT_TRUE(devices->devices.empty());
  // The path is kept even though the list is empty, so the next approval has a file to write.
  EXPECT_EQ(devices->path, devices_file());
  ASSERT_EQ(capture.find(devices_unreadable).size(), 1u);
  EXPECT_EQ(capture.find(devices_unreadable)[0].field("error"), denied.display());

  EXPECT_EQ(load_or_create_tls_identity(files_, data_dir()).error(), denied);

  auto config = load_config_at(store_, files_, config_file());
  ASSERT_TRUE(config) << config.error().display();
  ASSERT_EQ(capture.find(config_unreadable).size(), 1u);
  EXPECT_EQ(capture.find(config_unreadable)[0].field("error"), denied.display());
  // "Den PC" from setup is gone. "test-pc" is the default name under this fixture.
  EXPECT_EQ(config->device_name, "test-pc");
  EXPECT_TRUE(config->allow_remote_connections && config->allow_discovery && config->launch_on_startup);
  // slurp reads the file without going through files_, so it sees the reset that was written while
  // files_ reads still fail.
  EXPECT_EQ(parse_config(slurp(config_file()))->device_name, "test-pc");  // replaced by the defaults
  EXPECT_EQ(slurp(devices_file()), devices_before);
  EXPECT_EQ(slurp(tls_file()), tls_before);
}

TEST_F(HostileDataFiles, ReadFailuresMeanWhatTheySayAboutTheFile) {
  // FileTooLarge maps to too_large. Both a non-regular file and an unrelated error map to
  // unreadable.
  EXPECT_EQ(read_failure_of(platform::file_too_large(10)), ReadFailure::too_large);
  EXPECT_EQ(read_failure_of(platform::not_a_regular_file()), ReadFailure::unreadable);
  EXPECT_EQ(read_failure_of(Error::other("x").context("failed to read y")), ReadFailure::unreadable);
  // A context keeps what the error says.
  EXPECT_EQ(read_failure_of(platform::file_too_large(10).context("while loading")), ReadFailure::too_large);
}

// With 10 bytes on disk, a limit of 10 succeeds and a limit of 9 fails, because one byte over is
// too large. A limit of 0 rejects any non-empty file but still reads an empty one.
TEST_F(HostileDataFiles, AFileIsReadUpToItsLimitAndNoFurther) {
  put(root() / "ten", "0123456789");
  EXPECT_EQ(platform::read_file(root() / "ten", 10), "0123456789");
  auto over = platform::read_file(root() / "ten", 9);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), support::ErrorKind::FileTooLarge);
  EXPECT_EQ(over.error().display(), "file is larger than 9 bytes");
  EXPECT_EQ(platform::read_file(root() / "ten", 0).error().kind(), support::ErrorKind::FileTooLarge);
  put(root() / "empty", "");
  EXPECT_EQ(platform::read_file(root() / "empty", 0), "");
}

#ifndef _WIN32
// The real thing: the process has no descriptor left when the loaders run.
TEST_F(HostileDataFiles, RealDescriptorExhaustionReplacesNothing) {
  const auto before = folder();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<int> taken;
  // The results start as failures and live outside the block. This way they are checked only after
  // the capture has ended and the descriptor limit is restored.
  support::Result<AppConfig> config = support::fail("not loaded");
  support::Result<DeviceRegistry> devices = support::fail("not loaded");
  support::Result<TlsIdentity> identity = support::fail("not loaded");
  {
    log::Capture capture;
    rlimit low = saved;
    low.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    // dup(0) is repeated until it fails, which fills every free slot under the limit. Each
    // loader's open then fails with EMFILE.
    for (int fd; (fd = ::dup(0)) >= 0;) taken.push_back(fd);
    config = load_config_at(store_, files_, config_file());
    devices = load_devices(files_, data_dir());
    identity = load_or_create_tls_identity(files_, data_dir());
    // Descriptors are released and the limit restored before any check on the results runs.
    for (int fd : taken) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_TRUE(capture.events().empty());
  }
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().os_code(), EMFILE);
  // The errno is kept as the OS code and mapped to the TooManyOpenFiles kind.
  EXPECT_EQ(config.error().kind(), support::ErrorKind::TooManyOpenFiles);
  ASSERT_FALSE(devices);
  EXPECT_EQ(devices.error().os_code(), EMFILE);
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error().os_code(), EMFILE);
  EXPECT_EQ(folder(), before);
  EXPECT_EQ(store_.writes(), token_writes_);
}

enum class Hostile { fifo, socket, dev_null, dev_zero, huge_sparse };

// Puts a thing that is not a small regular file at `p`.
void make_hostile(Hostile kind, const fs::path& p) {
  // mkfifo, bind and create_symlink all fail when the path already exists, so the old file is
  // removed first.
  fs::remove(p);
  switch (kind) {
    case Hostile::fifo: ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << std::strerror(errno); break;
    case Hostile::socket: {
      int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
      ASSERT_GE(s, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      // sun_path has a fixed size and must also hold the terminating null, so the path length must
      // be strictly smaller.
      ASSERT_LT(p.string().size(), sizeof address.sun_path);
      std::strcpy(address.sun_path, p.c_str());
      ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
      ::close(s);  // the socket file stays
      break;
    }
    // Both links lead to character devices. A reader that follows the link must reject them as not
    // regular; /dev/zero would never end if it were read whole.
    case Hostile::dev_null: fs::create_symlink("/dev/null", p); break;
    case Hostile::dev_zero: fs::create_symlink("/dev/zero", p); break;
    case Hostile::huge_sparse:  // 64 GiB that take no disk
      put(p, "");
      // resize_file extends the file without writing data: 64 << 30 is 68,719,476,736 bytes.
      fs::resize_file(p, std::uintmax_t{64} << 30);
      break;
  }
}

// Should a reader wait at a FIFO after all, a writer comes along after a few seconds so that the
// test fails instead of hanging.
class FifoRescue {
 public:
  // The thread waits up to five seconds for done_. If the destructor sets done_ first, the thread
  // returns having done nothing. Otherwise it marks fired_ and opens the FIFO for writing, which
  // unblocks a reader stuck opening it. With O_NONBLOCK that open simply fails when no reader
  // waits.
  explicit FifoRescue(fs::path fifo)
      : thread_([this, fifo = std::move(fifo)] {
          std::unique_lock lock(mutex_);
          // wait_for with a predicate returns true only when done_ became true, and false on
          // timeout.
          if (cv_.wait_for(lock, std::chrono::seconds(5), [this] { return done_; })) return;
          fired_ = true;
          int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
          if (fd >= 0) ::close(fd);
        }) {}
  // Setting done_ under the lock and then notifying ends the wait early. Joining here means each
  // rescue covers exactly one loader call's scope.
  ~FifoRescue() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // fired_ is written by the thread, so it is read under the same mutex.
  bool fired() {
    std::lock_guard lock(mutex_);
    return fired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  bool fired_ = false;
  // Declared last because members are initialised in declaration order. The mutex, condition
  // variable and flags therefore exist before the thread starts using them.
  std::thread thread_;
};

TEST_F(HostileDataFiles, FifoSocketDeviceAndHugeFileTakeTheDamagedFilePath) {
  struct Case {
    const char* name;
    Hostile kind;
    std::string error;  // the error the read gives
  };
  // The huge case carries no text: its expected error comes from limit_error with the limit of
  // each file.
  const Case cases[] = {
      {"FIFO without a writer", Hostile::fifo, "not a regular file"},
      {"socket", Hostile::socket, Error::from_errno(ENXIO).display()},
      {"/dev/null", Hostile::dev_null, "not a regular file"},
      {"/dev/zero", Hostile::dev_zero, "not a regular file"},
      {"64 GiB sparse file", Hostile::huge_sparse, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A huge file is read only up to its limit and rejected as too large. It is logged as
    // "corrupt", not "unreadable".
    const bool huge = c.kind == Hostile::huge_sparse;
    const auto limit_error = [](std::size_t limit) { return platform::file_too_large(limit).display(); };

    // Configuration: reset to the defaults with remote access on, and a regular file again.
    make_hostile(c.kind, config_file());
    {
      log::Capture capture;
      FifoRescue rescue(config_file());
      auto config = load_config_at(store_, files_, config_file());
      // The rescue not firing shows the loader returned without blocking at the FIFO for five
      // seconds.
      EXPECT_FALSE(rescue.fired());
      ASSERT_TRUE(config) << config.error().display();
      auto events = capture.find(huge ? config_corrupt : config_unreadable);
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].field("error"), huge ? limit_error(config_file_limit) : c.error);
      EXPECT_EQ(events[0].field("path"), config_file().string());
      EXPECT_TRUE(config->allow_remote_connections && config->allow_discovery && config->launch_on_startup);
      // symlink_status does not follow links. For the /dev cases this checks that the link itself
      // was replaced by a regular file.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(config_file())));
      EXPECT_TRUE(parse_config(slurp(config_file()))->allow_remote_connections);  // the defaults, written
    }

    // Device list: empty, one event, the thing left where it is until the next write.
    make_hostile(c.kind, devices_file());
    const fs::file_type kind_before = fs::symlink_status(devices_file()).type();
    {
      log::Capture capture;
      FifoRescue rescue(devices_file());
      auto devices = load_devices(files_, data_dir());
      EXPECT_FALSE(rescue.fired());
      ASSERT_TRUE(devices) << devices.error().display();
      EXPECT_TRUE(devices->devices.empty());
      EXPECT_EQ(devices->path, devices_file());
      auto events = capture.find(huge ? devices_corrupt : devices_unreadable);
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].field("error"), huge ? limit_error(devices_file_limit) : c.error);
      // The device loader leaves the entry as it found it; only a later write replaces it.
      EXPECT_EQ(fs::symlink_status(devices_file()).type(), kind_before);
    }

    // Identity: an error, never a new identity.
    make_hostile(c.kind, tls_file());
    {
      FifoRescue rescue(tls_file());
      auto identity = load_or_create_tls_identity(files_, data_dir());
      EXPECT_FALSE(rescue.fired());
      ASSERT_FALSE(identity);
      EXPECT_EQ(identity.error().display(), huge ? limit_error(tls_file_limit) : c.error);
      EXPECT_EQ(fs::symlink_status(tls_file()).type(), kind_before);
    }
  }
}

// The directory's own error, EISDIR, is returned as is rather than being turned into "not a
// regular file".
TEST_F(HostileDataFiles, AFolderAtThePathKeepsItsError) {
  fs::remove(tls_file());
  fs::create_directories(tls_file());
  EXPECT_EQ(load_or_create_tls_identity(files_, data_dir()).error().display(), Error::from_errno(EISDIR).display());
}
#endif

}  // namespace
}  // namespace nudgelet::state
