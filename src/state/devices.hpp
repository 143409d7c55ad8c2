#pragma once
// The paired-device registry: approved phones in approval order, kept in memory and in
// "nudgelet.devices.json". Device tokens are never stored, only their SHA-256 in lower-case hex.
// Callers hold the registry's lock around every operation but load_devices, device_lists_equal
// and hash_token; persist_devices runs inside it, so writes of the file never overlap.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_reader.hpp"
#include "support/digest.hpp"
#include "support/error.hpp"
#include "support/json.hpp"
#include "support/shared.hpp"

namespace nudgelet::state {

using support::hex_lower;

struct PairedDevice {
  std::string id;
  std::string name;
  std::string token_sha256;
  std::uint64_t approved_at_unix = 0;

  bool operator==(const PairedDevice&) const = default;
};

struct DeviceRegistry {
  std::vector<PairedDevice> devices;
  // Absent: the list lives in memory only (load_devices always names the file in the data folder).
  std::optional<std::filesystem::path> path;
};

using SharedDevices = support::Shared<DeviceRegistry>;

// Reads "nudgelet.devices.json" in the data folder (through `files`). A missing file gives an
// empty list; an unreadable or corrupt one (or one over devices_file_limit) an empty list and one
// WARN event (the file is left as it is until the next write). Fails only when the read failed
// for a reason that says nothing about the file (no descriptors or memory left): no list is then
// better than an empty one that would be written.
support::Result<DeviceRegistry> load_devices(platform::FileReader& files, const std::filesystem::path& data_dir);
// Writes the list to the registry's path (nothing without one); a failure is logged (WARN) and
// returned.
support::Status persist_devices(const DeviceRegistry& registry);

// Replaces any device with this id by a new entry at the end, persists, returns the entry. When
// the list cannot be written (a full disk, a read-only folder) the list is left as it was and
// the write's error is returned: the phone is not paired.
support::Result<PairedDevice> approve_device(DeviceRegistry& registry, std::string_view id, std::string_view name,
                                             std::string_view token,
                                             std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// Removes the first device with this id and persists (a failed write is only logged); nothing
// (and no write) when there is none.
std::optional<PairedDevice> revoke_device(DeviceRegistry& registry, std::string_view id);
// Empties the list and persists; an empty list is left alone (no write). When the empty list
// cannot be written the devices stay, in memory as on disk, and the write's error is returned.
support::Status clear_devices(DeviceRegistry& registry);

bool contains_device(const DeviceRegistry& registry, std::string_view id);
// The id of the first device whose hash matches the token's, compared without early exit; an
// empty token never matches.
std::optional<std::string> find_device_by_token(const DeviceRegistry& registry, std::string_view token);
bool device_lists_equal(std::span<const PairedDevice> a, std::span<const PairedDevice> b);
// 64 lower-case hex digits of SHA-256 over the token's bytes as given.
std::string hash_token(std::string_view token);

// --- The file format on its own --------------------------------------------------------------
std::string encode_devices(std::span<const PairedDevice> devices);
support::json::Read<std::vector<PairedDevice>> parse_devices(std::string_view text);

}  // namespace nudgelet::state
