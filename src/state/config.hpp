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
#include "support/error.hpp"
#include "support/json.hpp"

namespace nudgelet::state {

// The file in the data folder: the folder joined with "nudgelet.config.json".
std::filesystem::path config_path(const std::filesystem::path& data_dir);

// Loads, repairs, ensures the pairing token and writes the file back (at every call).
// The pairing token goes to `store` when it takes it.
support::Result<AppConfig> load_config_at(platform::CredentialStore& store, platform::FileReader& files,
                                          const std::filesystem::path& path);
support::Result<AppConfig> load_config(platform::CredentialStore& store, platform::FileReader& files,
                                       const std::filesystem::path& data_dir);
// load_config, except for a file whose text is damaged (not UTF-8, or breaking the reading rules,
// as an empty file does): that file is left as it is, nothing is logged, and the load gives none.
// An editor that saves in place leaves the file so for a moment, between its truncation and its write.
support::Result<std::optional<AppConfig>> load_config_unless_damaged(platform::CredentialStore& store,
                                                                     platform::FileReader& files,
                                                                     const std::filesystem::path& data_dir);

// Writes the record in the written form (the token blanked when it lives in the credential store).
support::Status save_config_at(const AppConfig& config, const std::filesystem::path& path);
support::Status save_config(const AppConfig& config, const std::filesystem::path& data_dir);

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
