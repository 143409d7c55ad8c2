#pragma once
// The OS credential store: one secret per (service, user) entry, read with three distinguishable
// outcomes (a secret, no entry, a failure with a display text), written and deleted.
//
// Secrets cross this interface as UTF-8 text; each backend keeps them in its store's own form
// (Windows: a generic credential whose blob is the text's UTF-16LE code units without a
// terminator, at most 2560 bytes). Every backend refuses a secret that would not fit that limit,
// so the pairing token lands in the same place on every platform.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace nudgelet::platform {

// One entry of the store, bound to its service and user names when it was opened.
class CredentialEntry {
 public:
  virtual ~CredentialEntry() = default;
  // The stored secret, std::nullopt when there is no entry, or the store's failure (a stored
  // secret that is not valid UTF-16 / UTF-8 is a failure).
  virtual support::Result<std::optional<std::string>> read_secret() = 0;
  // Creates or replaces the entry; a secret over the size limit is a failure.
  virtual support::Status write_secret(std::string_view secret) = 0;
  // true when an entry was removed, false when there was none, or the store's failure.
  virtual support::Result<bool> delete_secret() = 0;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // A handle to the entry (service, user), or the store's failure. Opening touches nothing yet.
  virtual support::Result<std::unique_ptr<CredentialEntry>> open_entry(std::string_view service,
                                                                        std::string_view user) = 0;
};

// The largest secret a store takes, in bytes of its UTF-16LE form (1280 code units).
inline constexpr std::size_t max_credential_blob_bytes = 2560;

// The UTF-16LE form of valid UTF-8 text, as the Windows store keeps it; a text whose form would
// exceed max_credential_blob_bytes is a failure.
support::Result<std::string> encode_credential_blob(std::string_view utf8);
// The text back from a UTF-16LE blob; an odd length or an unpaired surrogate is a failure.
support::Result<std::string> decode_credential_blob(std::string_view blob);

}  // namespace nudgelet::platform
