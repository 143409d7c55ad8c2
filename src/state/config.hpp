#pragma once
// The configuration file: its exact written form, the strict reading rules, and the load that
// never lets a damaged file stop the program (missing: defaults; unreadable, corrupt or over
// config_file_limit: defaults with remote access turned on; readable: repaired field by field).
// Every load makes sure a pairing token exists and writes the file back, except one whose read
// failed for a reason that says nothing about the file (no descriptors or memory left): that load
// fails and leaves the file alone. A write-back that fails (a full disk, a read-only folder)
// fails only the load of a missing file; a file that was read is used all the same, with a WARN.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/credential_store.hpp"
#include "platform/file_reader.hpp"
#include "state/app_config.hpp"
#include "state/paths.hpp"
#include "support/error.hpp"
#include "support/json.hpp"

namespace nudgelet::state {

// The file in the data folder: the folder joined with "nudgelet.config.json".
std::filesystem::path config_path(const std::filesystem::path& data_dir);

// Loads, repairs, ensures the pairing token and writes the file back (at every call).
// The pairing token goes to `store` when it takes it. A file held by another program fails the
// load with the read's error.
support::Result<AppConfig> load_config_at(platform::CredentialStore& store, platform::FileReader& files,
                                          const std::filesystem::path& path);
support::Result<AppConfig> load_config(platform::CredentialStore& store, platform::FileReader& files,
                                       const std::filesystem::path& data_dir);
// What a load does with a file whose text is damaged (not UTF-8, or breaking the reading rules,
// as an empty file does): reset it, or leave it as it is, logging nothing. An editor that saves
// in place leaves the file so for a moment, between its truncation and its write.
enum class DamagedText { reset, leave };

// A load, with what it left on disk. Its write back replaces only the version of the file it
// read: when the file changed in the meantime, nothing is written and `current` is false.
struct ConfigLoad {
  // None when the file was left alone unread: another program holds it open without sharing it
  // (`held`: the read's refusal), or its text is damaged and DamagedText::leave was asked for.
  std::optional<AppConfig> config;
  std::optional<support::Error> held;
  bool current = true;
  // The file as the load left it: the stamp of its write back; else the version it read.
  FileVersion version;
};
support::Result<ConfigLoad> load_config_file(platform::CredentialStore& store, platform::FileReader& files,
                                             const std::filesystem::path& path, DamagedText damaged);

// Writes the record in the written form (the token blanked when it lives in the credential store).
support::Status save_config_at(const AppConfig& config, const std::filesystem::path& path);
support::Status save_config(const AppConfig& config, const std::filesystem::path& data_dir);
// save_config_at, but only over the version of the file its caller read (none when it changed
// since: nothing is written); gives the stamp of the file written.
support::Result<std::optional<platform::FileStamp>> save_config_unless_changed(const AppConfig& config,
                                                                              const std::filesystem::path& path,
                                                                              const FileVersion& read);

// Loads, turns on launch on start-up, remote connections and discovery, saves again.
support::Result<AppConfig> prepare_install_config(platform::CredentialStore& store, platform::FileReader& files,
                                                  const std::filesystem::path& path);

// --- The file format on its own (no I/O, no repairs) -----------------------------------------
// The written form of exactly this record (no blanking of the token).
std::string encode_config(const AppConfig& config);
// Reads a file's text by the reading rules; absent keys take default_config()'s values.
support::json::Read<AppConfig> parse_config(std::string_view text);
// Blank texts and tls_port 0 back to their defaults.
void repair_config(AppConfig& config);

}  // namespace nudgelet::state
