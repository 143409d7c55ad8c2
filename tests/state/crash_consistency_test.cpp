// Crash consistency of the two files that are rewritten while the program runs: a child process
// saves the configuration and the device list over and over and is killed at a random moment
// (SIGKILL; TerminateProcess on Windows), many times. Whatever is left must be a complete earlier
// or in-flight version of each file (never a mix, never a cut-off file), and the only debris are
// temporary siblings.

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <algorithm>
#include <filesystem>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "state/app_config.hpp"
#include "state/config.hpp"
#include "state/devices.hpp"
#include "state_fixture.hpp"

namespace nudgelet::state {
namespace {

using testing_support::slurp;

// Version `n` of each file. Texts are long enough that a write takes more than one system call's
// worth of time, so kills land inside writes too.
AppConfig config_version(std::uint32_t n) {
  AppConfig config = default_config();
  config.token_storage = TokenStorage::file;  // the token is written out in full
  config.api_token = "token-" + std::to_string(n);
  config.device_name = "pc-" + std::to_string(n) + "-" + std::string(2000, 'x');
  config.tls_port = static_cast<std::uint16_t>(1000 + n % 60000);
  return config;
}

std::vector<PairedDevice> devices_version(std::uint32_t n) {
  std::vector<PairedDevice> devices;
  for (std::uint32_t i = 0; i <= n % 7; ++i)
    devices.push_back({"id-" + std::to_string(i), "phone-" + std::to_string(n) + std::string(300, 'y'),
                       hash_token("t" + std::to_string(i)), n});
  return devices;
}

// What a write acknowledges through the pipe: which file and which version is now complete.
struct Ack {
  char file;  // 'c' or 'd'
  std::uint32_t version;
};

// Saves both files over and over from version `first` on, acknowledging each save through `send`.
template <class Send>
[[noreturn]] void run_writer(const fs::path& config_file, const fs::path& devices_file, std::uint32_t first,
                             Send send, void (*exit_with)(int)) {
  DeviceRegistry registry{{}, devices_file};
  for (std::uint32_t n = first;; ++n) {
    if (!save_config_at(config_version(n), config_file)) exit_with(3);
    if (!send(Ack{'c', n})) exit_with(4);
    registry.devices = devices_version(n);
    persist_devices(registry);
    if (!send(Ack{'d', n})) exit_with(4);
  }
}

#ifdef _WIN32
// The writer is a copy of this executable started with these arguments; it acknowledges on its
// standard output, a pipe to the test.
constexpr std::wstring_view writer_flag = L"--nudgelet-crash-writer";

const bool writer_mode_handled = [] {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc != 5 || argv[1] != writer_flag) return false;
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  run_writer(
      fs::path(argv[3]), fs::path(argv[4]), static_cast<std::uint32_t>(std::wcstoul(argv[2], nullptr, 10)),
      [out](const Ack& ack) {
        DWORD written = 0;
        return WriteFile(out, &ack, sizeof ack, &written, nullptr) && written == sizeof ack;
      },
      [](int code) { ExitProcess(static_cast<UINT>(code)); });
}();

constexpr DWORD killed_status = 0xDEAD;

class Writer {
 public:
  Writer(const fs::path& config_file, const fs::path& devices_file, std::uint32_t first) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end_, &write_end, &inheritable, 0)) return;
    SetHandleInformation(read_end_, HANDLE_FLAG_INHERIT, 0);
    std::wstring self(32768, L'\0');
    self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
    std::wstring line = L"\"" + self + L"\" " + std::wstring(writer_flag) + L" " + std::to_wstring(first) + L" \"" +
                        config_file.wstring() + L"\" \"" + devices_file.wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write_end;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    if (CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
      CloseHandle(info.hThread);
      process_ = info.hProcess;
    } else {
      error_ = GetLastError();
    }
    CloseHandle(write_end);
  }
  ~Writer() {
    if (process_) CloseHandle(process_);
    if (read_end_) CloseHandle(read_end_);
  }
  bool started() const { return process_ != nullptr; }
  bool read(Ack& ack) {
    DWORD n = 0;
    return ReadFile(read_end_, &ack, sizeof ack, &n, nullptr) && n == sizeof ack;
  }
  // Kills the writer and tells whether it was still running then.
  bool kill() {
    if (!TerminateProcess(process_, killed_status)) return false;
    WaitForSingleObject(process_, INFINITE);
    DWORD status = 0;
    return GetExitCodeProcess(process_, &status) && status == killed_status;
  }

 private:
  HANDLE read_end_ = nullptr;
  HANDLE process_ = nullptr;
  DWORD error_ = 0;

 public:
  unsigned long error() const { return error_; }
};
#else
class Writer {
 public:
  Writer(const fs::path& config_file, const fs::path& devices_file, std::uint32_t first) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    child_ = ::fork();
    if (child_ == 0) {
      ::close(fds[0]);
      const int ack_fd = fds[1];
      run_writer(
          config_file, devices_file, first,
          [ack_fd](const Ack& ack) { return ::write(ack_fd, &ack, sizeof ack) == static_cast<ssize_t>(sizeof ack); },
          [](int code) { ::_exit(code); });
    }
    ::close(fds[1]);
    read_fd_ = fds[0];
  }
  ~Writer() {
    if (read_fd_ >= 0) ::close(read_fd_);
  }
  bool started() const { return child_ > 0; }
  bool read(Ack& ack) { return ::read(read_fd_, &ack, sizeof ack) == static_cast<ssize_t>(sizeof ack); }
  bool kill() {
    if (::kill(child_, SIGKILL) != 0) return false;
    int status = 0;
    return ::waitpid(child_, &status, 0) == child_ && WIFSIGNALED(status);
  }

 private:
  int read_fd_ = -1;
  pid_t child_ = -1;

 public:
  unsigned long error() const { return static_cast<unsigned long>(errno); }
};
#endif

class CrashConsistencyTest : public testing_support::StateTest {};

TEST_F(CrashConsistencyTest, KilledWritersLeaveWholeFilesAndOnlyTemporaryDebris) {
  const fs::path config_file = data_dir() / "nudgelet.config.json";
  const fs::path devices_file = data_dir() / "nudgelet.devices.json";
  ASSERT_TRUE(save_config_at(config_version(0), config_file));
  persist_devices(DeviceRegistry{devices_version(0), devices_file});

  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 4000);
  std::uint32_t config_now = 0, devices_now = 0;  // the version each file holds
  std::uint32_t next = 1;                         // the first version the next writer writes
  int rounds_with_writes = 0;

  for (int round = 0; round < 200; ++round) {
    // Wine now and then refuses a process start (error 1359) right after a kill: a writer that did
    // not start is asked for again, a few times.
    std::optional<Writer> writer;
    for (int attempt = 0; attempt < 5 && !(writer && writer->started()); ++attempt) {
      writer.emplace(config_file, devices_file, next);
    }
    ASSERT_TRUE(writer->started()) << "round " << round << ": error " << writer->error();
    // Half the kills come at once (mostly inside the first write), the others after the first
    // write is done, at a random moment of the writes that follow.
    std::optional<std::uint32_t> config_acked, devices_acked;
    Ack ack{};
    if (round % 2 == 1) {
      ASSERT_TRUE(writer->read(ack));
      config_acked = ack.version;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ASSERT_TRUE(writer->kill()) << "the writer stopped by itself";
    while (writer->read(ack)) (ack.file == 'c' ? config_acked : devices_acked) = ack.version;
    if (config_acked) ++rounds_with_writes;

    // Each file holds the last version acknowledged (or the one before this writer), or the
    // version after it, whose write the kill may have cut off after its rename.
    const std::uint32_t config_old = config_acked.value_or(config_now);
    const std::uint32_t config_new = config_acked ? *config_acked + 1 : next;
    const std::string config_text = slurp(config_file);
    auto config = parse_config(config_text);
    ASSERT_TRUE(config) << "round " << round << ": " << config.error().display();
    if (config_text == encode_config(config_version(config_old))) {
      config_now = config_old;
    } else {
      ASSERT_EQ(config_text, encode_config(config_version(config_new)))
          << "round " << round << ": the configuration is neither version " << config_old << " nor " << config_new;
      config_now = config_new;
    }

    const std::uint32_t devices_old = devices_acked.value_or(devices_now);
    const std::uint32_t devices_new = devices_acked ? *devices_acked + 1 : next;
    const std::string devices_text = slurp(devices_file);
    auto devices = parse_devices(devices_text);
    ASSERT_TRUE(devices) << "round " << round << ": " << devices.error().display();
    if (devices_text == encode_devices(devices_version(devices_old))) {
      devices_now = devices_old;
    } else {
      ASSERT_EQ(devices_text, encode_devices(devices_version(devices_new)))
          << "round " << round << ": the device list is neither version " << devices_old << " nor " << devices_new;
      devices_now = devices_new;
    }
    next = std::max({next, config_now, devices_now}) + 1;
  }
  EXPECT_GE(rounds_with_writes, 100);

  const std::regex temporary(R"(nudgelet\.(config|devices)\.json\.[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.tmp)");
  int debris = 0;
  for (const auto& name : names_in(data_dir())) {
    if (name == "nudgelet.config.json" || name == "nudgelet.devices.json") continue;
    EXPECT_TRUE(std::regex_match(name, temporary)) << "unexpected file " << name;
    ++debris;
  }
  RecordProperty("temporary_files_left", debris);
  RecordProperty("rounds_with_writes", rounds_with_writes);
}

}  // namespace
}  // namespace nudgelet::state
