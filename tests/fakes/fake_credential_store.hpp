#pragma once
// An in-memory credential store that keeps secrets in the Windows blob form (UTF-16LE), with
// injectable failures for each operation.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/credential_store.hpp"

namespace nudgelet::fakes {

class FakeCredentialStore : public platform::CredentialStore {
 public:
  support::Result<std::unique_ptr<platform::CredentialEntry>> open_entry(std::string_view service,
                                                                        std::string_view user) override;

  // --- Contents (default entry: the pairing token's) ---
  // The stored secret decoded, when the entry exists and decodes.
  std::optional<std::string> secret(std::string_view service = "Nudgelet Companion",
                                    std::string_view user = "pairing-token") const;
  void set_secret(std::string_view secret, std::string_view service = "Nudgelet Companion",
                  std::string_view user = "pairing-token");
  // A raw blob, e.g. of odd length, which then fails to read.
  void set_blob(std::string blob, std::string_view service = "Nudgelet Companion",
                std::string_view user = "pairing-token");
  void erase(std::string_view service = "Nudgelet Companion", std::string_view user = "pairing-token");
  bool has_entry(std::string_view service = "Nudgelet Companion", std::string_view user = "pairing-token") const;

  // --- Injected failures: a text makes that operation fail with it; nullopt restores it ---
  void fail_open(std::optional<std::string> text) { std::lock_guard l(mutex_); open_failure_ = std::move(text); }
  void fail_read(std::optional<std::string> text) { std::lock_guard l(mutex_); read_failure_ = std::move(text); }
  void fail_write(std::optional<std::string> text) { std::lock_guard l(mutex_); write_failure_ = std::move(text); }
  void fail_delete(std::optional<std::string> text) { std::lock_guard l(mutex_); delete_failure_ = std::move(text); }
  // Everything fails, as a store that is out of service.
  void go_out_of_service(std::string text = "the credential store is out of service");

  // Runs before every read, write and delete ("read", "write", "delete"), outside the fake's lock,
  // so it may block as a store that does not answer does; an error it returns is that call's
  // outcome. Empty: no hook.
  using CallHook = std::function<std::optional<support::Error>(std::string_view operation)>;
  void set_call_hook(CallHook hook) { std::lock_guard l(mutex_); hook_ = std::move(hook); }
  // Every read, write and delete asked for, hooked or not.
  int calls() const { std::lock_guard l(mutex_); return calls_; }

  int writes() const { std::lock_guard l(mutex_); return writes_; }
  int deletes() const { std::lock_guard l(mutex_); return deletes_; }

 private:
  friend class FakeCredentialEntry;
  using Key = std::pair<std::string, std::string>;
  mutable std::mutex mutex_;
  std::map<Key, std::string> blobs_;
  std::optional<std::string> open_failure_, read_failure_, write_failure_, delete_failure_;
  std::optional<support::Error> before_call(std::string_view operation);
  CallHook hook_;
  int calls_ = 0;
  int writes_ = 0;
  int deletes_ = 0;
};

}  // namespace nudgelet::fakes
