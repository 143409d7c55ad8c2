// Crash consistency of the two files that are rewritten while the program runs: a child process
// saves the configuration and the device list over and over and is killed with SIGKILL at a
// random moment, many times. Whatever is left must be a complete earlier or in-flight version of
// each file (never a mix, never a cut-off file), and the only debris are temporary siblings.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

[[noreturn]] void run_writer(const fs::path& config_file, const fs::path& devices_file, std::uint32_t first,
                             int ack_fd) {
  DeviceRegistry registry{{}, devices_file};
  for (std::uint32_t n = first;; ++n) {
    if (!save_config_at(config_version(n), config_file)) ::_exit(3);
    Ack c{'c', n};
    if (::write(ack_fd, &c, sizeof c) != static_cast<ssize_t>(sizeof c)) ::_exit(4);
    registry.devices = devices_version(n);
    persist_devices(registry);
    Ack d{'d', n};
    if (::write(ack_fd, &d, sizeof d) != static_cast<ssize_t>(sizeof d)) ::_exit(4);
  }
}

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
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      run_writer(config_file, devices_file, next, fds[1]);
    }
    ::close(fds[1]);
    // Half the kills come at once (mostly inside the first write), the others after the first
    // write is done, at a random moment of the writes that follow.
    std::optional<std::uint32_t> config_acked, devices_acked;
    Ack ack{};
    if (round % 2 == 1) {
      ASSERT_EQ(::read(fds[0], &ack, sizeof ack), static_cast<ssize_t>(sizeof ack));
      config_acked = ack.version;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself with status " << status;
    while (::read(fds[0], &ack, sizeof ack) == static_cast<ssize_t>(sizeof ack))
      (ack.file == 'c' ? config_acked : devices_acked) = ack.version;
    ::close(fds[0]);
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
