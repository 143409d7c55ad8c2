#pragma once
// Where the pairing token lives: in the OS credential store whenever it takes the token, else in
// the configuration file. The four entry operations open the entry afresh at every call; the
// token operations change the record they are given and never save it (the caller saves).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/credential_store.hpp"
#include "state/app_config.hpp"
#include "support/error.hpp"

namespace nudgelet::state {

inline constexpr std::string_view credential_service = "Nudgelet Companion";
inline constexpr std::string_view credential_user = "pairing-token";

using TokenEntry = std::unique_ptr<platform::CredentialEntry>;

// The credential store as one action (a load, a tray action) sees it: once a call has gone
// unanswered (timed out), every later call through this session fails at once with that error,
// so the action waits for a store that does not answer at most once. Make one per action.
class CredentialSession final : public platform::CredentialStore {
 public:
  explicit CredentialSession(platform::CredentialStore& store) : store_(store) {}
  support::Result<std::unique_ptr<platform::CredentialEntry>> open_entry(std::string_view service,
                                                                        std::string_view user) override;

  // The time-out that ends every further call, once there was one.
  const std::optional<support::Error>& unanswered() const { return unanswered_; }
  // Records a failure; a time-out is kept for the calls that follow.
  void note(const support::Error& error);

 private:
  platform::CredentialStore& store_;
  std::optional<support::Error> unanswered_;
};

// --- The credential-store entry ("Nudgelet Companion", "pairing-token") ----------------------
// A handle to the entry, or the store's failure.
support::Result<TokenEntry> open_token_entry(platform::CredentialStore& store);
// The stored secret when the entry exists and is not blank (returned as stored, untrimmed);
// failures are logged and give nothing.
std::optional<std::string> read_stored_token(platform::CredentialStore& store);
// Creates or replaces the entry; the failure is returned, not logged.
support::Status store_token(platform::CredentialStore& store, std::string_view token);
// Removes the entry; no entry is fine, failures are logged.
void delete_stored_token(platform::CredentialStore& store);

// --- Token operations on a record ------------------------------------------------------------
// Makes sure `api_token` holds a token and sets `token_storage`: a stored token wins, else a
// non-blank token of the record is kept, else a new UUID; the candidate is then stored. Fails
// only when a new token is needed and the random source fails; the record is then unchanged.
support::Status ensure_pairing_token(platform::CredentialStore& store, AppConfig& config);
// Replaces the token by a new UUID (stored when the store takes it) and returns it.
support::Result<std::string> rotate_pairing_token(platform::CredentialStore& store, AppConfig& config);
// Deletes the stored token, puts the defaults in place and makes a fresh token.
support::Status reset_config(platform::CredentialStore& store, AppConfig& config);
// Puts the store back as `before` had it, after a rotation or a reset that is being undone: its
// token stored again when it lived there, else the entry removed. Failures are logged.
void restore_stored_token(platform::CredentialStore& store, const AppConfig& before);

}  // namespace nudgelet::state
