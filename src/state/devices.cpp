/*
 * Stores paired devices as a pretty-printed JSON array of four-field records described by
 * device_record. load_devices reads the file under a size limit and turns each kind of failure
 * into an empty list, a logged empty list, or an error. approve, revoke and clear change the
 * in-memory list and then call persist_devices, which writes the whole list with a temp-file
 * replace. approve and clear restore the previous list when the write fails, while revoke keeps
 * its change. Tokens are only ever compared as the hex SHA-256 from hash_token.
 */
#include "state/devices.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "state/data_file.hpp"
#include "state/paths.hpp"
#include "support/json_record.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace nudgelet::state {

namespace json = support::json;
namespace log = support::log;

namespace {

constexpr std::string_view log_target = "nudgelet_companion::devices";

using json::field;
// Binds each PairedDevice member to its JSON key; write_record and read_stored_record both use
// this table.
constexpr std::array device_fields{
    field<&PairedDevice::id>("id"),
    field<&PairedDevice::name>("name"),
    field<&PairedDevice::token_sha256>("token_sha256"),
    field<&PairedDevice::approved_at_unix>("approved_at_unix"),
};
constexpr json::Record<PairedDevice> device_record{"struct PairedDevice", device_fields};

}  // namespace

std::string encode_devices(std::span<const PairedDevice> devices) {
  json::Writer w(json::Writer::Style::Pretty);
  w.begin_array();
  for (const PairedDevice& d : devices) json::write_record(w, d, device_record);
  w.end_array();
  return std::move(w).text();
}

json::Read<std::vector<PairedDevice>> parse_devices(std::string_view text) {
  // Text after the array is rejected. One bad item fails the whole parse, which load_devices turns
  // into an empty list.
  auto root = json::parse(text, json::Trailing::Reject);
  if (!root) return std::unexpected(root.error());
  // A root that is not an array, such as an object, is a type error located at the root's end.
  if (root->type != json::Type::Array) return std::unexpected(json::invalid_type(*root, "a sequence", root->end));
  std::vector<PairedDevice> devices;
  devices.reserve(root->items.size());
  for (const json::Value& item : root->items) {
    auto device = json::read_stored_record(item, device_record);
    if (!device) return std::unexpected(device.error());
    devices.push_back(std::move(*device));
  }
  return devices;
}

support::Result<DeviceRegistry> load_devices(platform::FileReader& files, const std::filesystem::path& data_dir) {
  DeviceRegistry registry;
  registry.path = data_dir / devices_file_name;
  const std::string shown_path = registry.path->string();
  // Returns the registry with its path set and no devices, so the next persist overwrites the bad
  // file.
  auto start_empty = [&](std::string_view message, std::string error) {
    log::warn(log_target, message, {{"error", error}, {"path", shown_path}});
    return registry;
  };
  constexpr std::string_view unreadable = "Nudgelet paired-device file is unreadable; starting with no paired devices";
  constexpr std::string_view corrupt = "Nudgelet paired-device file is corrupt; starting with no paired devices";

  // The limit is 16 << 20 bytes, that is 16 MiB.
  auto bytes = files.read(*registry.path, devices_file_limit);
  if (!bytes) {
    switch (read_failure_of(bytes.error())) {
      // A missing file is the normal first run: an empty list and no log.
      case ReadFailure::missing: return registry;
      case ReadFailure::unreadable: return start_empty(unreadable, bytes.error().display());
      case ReadFailure::too_large: return start_empty(corrupt, bytes.error().display());
      // An empty list now would replace the file at the next approval and unpair every phone.
      case ReadFailure::transient: return support::fail(bytes.error().context("failed to read " + shown_path));
    }
  }
  // Bytes that are not UTF-8 count as unreadable, not corrupt, and are checked before parsing.
  if (!support::is_valid_utf8(*bytes)) return start_empty(unreadable, "stream did not contain valid UTF-8");
  auto devices = parse_devices(*bytes);
  if (!devices) return start_empty(corrupt, devices.error().display());
  registry.devices = std::move(*devices);
  return registry;
}

support::Status persist_devices(const DeviceRegistry& registry) {
  // A registry without a path is kept in memory only, so this is success with no write.
  if (!registry.path) return {};
  // The writer cannot fail for these values; the atomic replace creates the folder, names the
  // temporary sibling and removes it when a step fails.
  auto written = write_temp_and_replace_unflushed(*registry.path, encode_devices(registry.devices));
  if (!written) {
    log::warn(log_target, "failed to persist the Nudgelet paired-device list",
              {{"error", written.error()}, {"path", registry.path->string()}});
  }
  return written;
}

support::Result<PairedDevice> approve_device(DeviceRegistry& registry, std::string_view id, std::string_view name,
                                             std::string_view token, std::chrono::system_clock::time_point now) {
  PairedDevice entry;
  entry.id = std::string(id);
  entry.name = std::string(name);
  entry.token_sha256 = hash_token(token);
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Times before the epoch clamp to 0. For example, a `now` five seconds before it gives -5, which
  // is stored as 0.
  entry.approved_at_unix = seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
  // Copied before any change so that a failed write can put the list back exactly.
  std::vector<PairedDevice> before = registry.devices;
  // Every entry with this id is removed and the new one appended, so re-approving moves the device
  // to the end with a new hash and time.
  std::erase_if(registry.devices, [&](const PairedDevice& d) { return d.id == id; });
  registry.devices.push_back(entry);
  if (auto s = persist_devices(registry); !s) {
    // A phone whose pairing would not survive a restart is not paired at all.
    registry.devices = std::move(before);
    return support::fail(s.error());
  }
  return entry;
}

std::optional<PairedDevice> revoke_device(DeviceRegistry& registry, std::string_view id) {
  auto it = std::find_if(registry.devices.begin(), registry.devices.end(),
                         [&](const PairedDevice& d) { return d.id == id; });
  if (it == registry.devices.end()) return std::nullopt;
  PairedDevice removed = std::move(*it);
  registry.devices.erase(it);
  (void)persist_devices(registry);  // logged there; the revocation stands in memory
  return removed;
}

support::Status clear_devices(DeviceRegistry& registry) {
  if (registry.devices.empty()) return {};
  // The exchange leaves the registry empty for persist_devices and keeps the old list for the
  // rollback.
  std::vector<PairedDevice> before = std::exchange(registry.devices, {});
  if (auto s = persist_devices(registry); !s) {
    registry.devices = std::move(before);  // still paired on disk, so still paired here
    return s;
  }
  return {};
}

bool contains_device(const DeviceRegistry& registry, std::string_view id) {
  return std::any_of(registry.devices.begin(), registry.devices.end(),
                     [&](const PairedDevice& d) { return d.id == id; });
}

std::optional<std::string> find_device_by_token(const DeviceRegistry& registry, std::string_view token) {
  // An empty token never matches, whatever hashes are stored.
  if (token.empty()) return std::nullopt;
  const std::string presented = hash_token(token);
  for (const PairedDevice& d : registry.devices) {
    // Each comparison runs without early exit; the loop returns the first device that matches.
    if (support::constant_time_eq(d.token_sha256, presented)) return d.id;
  }
  return std::nullopt;
}

bool device_lists_equal(std::span<const PairedDevice> a, std::span<const PairedDevice> b) {
  // The four-iterator form gives false for lists of different lengths; the defaulted == compares
  // all four fields in order.
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

std::string hash_token(std::string_view token) { return support::sha256_hex(token); }

}  // namespace nudgelet::state
