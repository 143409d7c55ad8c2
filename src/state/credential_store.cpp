/*
 * Keeps the pairing token in the OS credential store and falls back to the config record when the
 * store will not take it. CredentialSession wraps a store so that each entry it opens reports its
 * failures back to it; after the first time-out, opening any further entry fails at once with that
 * error. The free functions all go through open_token_entry, which opens the fixed service and
 * user entry afresh at each call. ensure, rotate and reset change the AppConfig in place and set
 * token_storage to where the token ended up, and restore_stored_token puts the store back from an
 * earlier record.
 */
#include "state/credential_store.hpp"

#include "support/ids.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace nudgelet::state {

namespace log = support::log;
using support::Error;
using support::fail;

namespace {
constexpr std::string_view backend_target = "nudgelet_companion::credential_store::backend";
constexpr std::string_view config_target = "nudgelet_companion::config";
}  // namespace

namespace {

// An entry whose calls go through the session: refused at once after a time-out, and noting one.
class SessionEntry final : public platform::CredentialEntry {
 public:
  // Holds a reference to the session, so the session must outlive every entry it hands out.
  SessionEntry(CredentialSession& session, TokenEntry entry) : session_(session), entry_(std::move(entry)) {}

  support::Result<std::optional<std::string>> read_secret() override { return noted(entry_->read_secret()); }
  support::Status write_secret(std::string_view secret) override { return noted(entry_->write_secret(secret)); }
  support::Result<bool> delete_secret() override { return noted(entry_->delete_secret()); }

 private:
  // Passes the outcome through unchanged; on failure it hands the error to the session, which
  // keeps it only if it is the first time-out.
  template <class Outcome>
  Outcome noted(Outcome outcome) {
    if (!outcome) session_.note(outcome.error());
    return outcome;
  }

  CredentialSession& session_;
  TokenEntry entry_;
};

}  // namespace

void CredentialSession::note(const support::Error& error) {
  // Only the first time-out is kept. Other failures and later time-outs are dropped, so
  // unanswered() keeps reporting the original error.
  if (!unanswered_ && error.kind() == support::ErrorKind::TimedOut) unanswered_ = error;
}

support::Result<std::unique_ptr<platform::CredentialEntry>> CredentialSession::open_entry(std::string_view service,
                                                                                         std::string_view user) {
  // A session that has seen a time-out no longer asks the store to open anything.
  if (unanswered_) return fail(*unanswered_);
  auto entry = store_.open_entry(service, user);
  if (!entry) {
    // A failed open is noted too, so a time-out while opening also blocks later opens.
    note(entry.error());
    return fail(entry.error());
  }
  return std::unique_ptr<platform::CredentialEntry>(std::make_unique<SessionEntry>(*this, std::move(*entry)));
}

support::Result<TokenEntry> open_token_entry(platform::CredentialStore& store) {
  return store.open_entry(credential_service, credential_user);
}

// Every failure path logs and gives nullopt, so callers cannot tell an absent entry from a failing
// store. ensure_pairing_token then goes on to store a candidate either way.
std::optional<std::string> read_stored_token(platform::CredentialStore& store) {
  auto entry = open_token_entry(store);
  if (!entry) {
    log::warn(backend_target, "could not open the OS credential store", {{"error", entry.error()}});
    return std::nullopt;
  }
  auto secret = (*entry)->read_secret();
  if (!secret) {
    log::warn(backend_target, "failed to read the pairing token from the OS credential store",
              {{"error", secret.error()}});
    return std::nullopt;
  }
  // The read worked but the entry has no secret: this is not logged.
  if (!*secret) return std::nullopt;
  if (!support::is_valid_utf8(**secret)) {
    log::warn(backend_target, "failed to read the pairing token from the OS credential store",
              {{"error", "the stored secret is not valid UTF-8"}});
    return std::nullopt;
  }
  // A blank stored secret counts as no token, so ensure_pairing_token replaces it.
  if (support::is_blank(**secret)) return std::nullopt;
  return std::move(**secret);
}

support::Status store_token(platform::CredentialStore& store, std::string_view token) {
  auto entry = open_token_entry(store);
  if (!entry) return fail(entry.error());
  return (*entry)->write_secret(token);
}

void delete_stored_token(platform::CredentialStore& store) {
  auto entry = open_token_entry(store);
  if (!entry) {
    log::warn(backend_target, "could not open the OS credential store to delete the pairing token",
              {{"error", entry.error()}});
    return;
  }
  if (auto deleted = (*entry)->delete_secret(); !deleted) {
    log::warn(backend_target, "failed to delete the pairing token from the OS credential store",
              {{"error", deleted.error()}});
  }
}

support::Status ensure_pairing_token(platform::CredentialStore& store, AppConfig& config) {
  // A stored token wins even over a different, non-blank api_token in the record.
  if (auto stored = read_stored_token(store)) {
    config.api_token = std::move(*stored);
    config.token_storage = TokenStorage::keyring;
    return {};
  }
  std::string candidate;
  if (!support::is_blank(config.api_token)) {
    candidate = config.api_token;
  } else {
    auto fresh = support::new_uuid_v4();
    if (!fresh) return fail(fresh.error());
    candidate = std::move(*fresh);
  }
  // Either outcome returns success; only token_storage records whether the store took the
  // candidate.
  if (auto stored = store_token(store, candidate); stored) {
    config.token_storage = TokenStorage::keyring;
  } else {
    log::warn(config_target, "OS credential store unavailable; keeping the pairing token in the config file",
              {{"error", stored.error()}});
    config.token_storage = TokenStorage::file;
  }
  // Assigned last, so the early return on a failed UUID leaves the record unchanged.
  config.api_token = std::move(candidate);
  return {};
}

support::Result<std::string> rotate_pairing_token(platform::CredentialStore& store, AppConfig& config) {
  auto token = support::new_uuid_v4();
  if (!token) return fail(token.error());
  if (auto stored = store_token(store, *token); stored) {
    config.token_storage = TokenStorage::keyring;
  } else {
    log::warn(config_target, "OS credential store unavailable; rotated token will be kept in the config file",
              {{"error", stored.error()}});
    config.token_storage = TokenStorage::file;
  }
  config.api_token = *token;
  return *token;
}

support::Status reset_config(platform::CredentialStore& store, AppConfig& config) {
  // The delete comes first so that ensure_pairing_token does not read the old stored token back
  // and keep it.
  delete_stored_token(store);
  config = default_config();
  return ensure_pairing_token(store, config);
}

void restore_stored_token(platform::CredentialStore& store, const AppConfig& before) {
  // When `before` kept its token in the file, the entry is removed so a token stored by the
  // rotation or reset is not preferred at the next read.
  if (before.token_storage != TokenStorage::keyring) {
    delete_stored_token(store);
    return;
  }
  if (auto stored = store_token(store, before.api_token); !stored) {
    log::warn(backend_target, "failed to put the previous pairing token back into the OS credential store",
              {{"error", stored.error()}});
  }
}

}  // namespace nudgelet::state
