/*
 * Implements the in-memory credential store. open_entry hands out entries that hold a reference to
 * the store and a (service, user) key, so the entries must not outlive the store. Each entry's
 * read, write and delete follows the same order: before_call counts the call and may take an error
 * from the hook, then the mutex is taken and that operation's injected failure is checked. Only
 * after that is the blob decoded or encoded. The test-side accessors change the same map directly,
 * so an entry opened earlier sees those changes.
 */
#include "fakes/fake_credential_store.hpp"

namespace nudgelet::fakes {

using support::Error;
using support::fail;

class FakeCredentialEntry : public platform::CredentialEntry {
 public:
  FakeCredentialEntry(FakeCredentialStore& store, FakeCredentialStore::Key key) : store_(store), key_(std::move(key)) {}

  support::Result<std::optional<std::string>> read_secret() override {
    // The hook runs before the lock is taken, so a blocking hook does not hold up other calls, and
    // its error wins over any injected failure.
    if (auto e = store_.before_call("read")) return fail(*e);
    std::lock_guard l(store_.mutex_);
    if (store_.read_failure_) return fail(Error::other(*store_.read_failure_));
    auto it = store_.blobs_.find(key_);
    // A missing entry is a success with no value, not an error.
    if (it == store_.blobs_.end()) return std::optional<std::string>();
    auto text = platform::decode_credential_blob(it->second);
    // A blob that does not decode, such as an odd-length one placed by set_blob, makes the read
    // fail instead of returning empty.
    if (!text) return fail(text.error());
    return std::optional<std::string>(std::move(*text));
  }

  support::Status write_secret(std::string_view secret) override {
    if (auto e = store_.before_call("write")) return fail(*e);
    std::lock_guard l(store_.mutex_);
    if (store_.write_failure_) return fail(Error::other(*store_.write_failure_));
    auto blob = platform::encode_credential_blob(secret);
    if (!blob) return fail(blob.error());
    store_.blobs_[key_] = std::move(*blob);
    // writes_ counts only writes that reached the map. A hooked, injected or encoding failure
    // leaves it unchanged.
    ++store_.writes_;
    return {};
  }

  support::Result<bool> delete_secret() override {
    if (auto e = store_.before_call("delete")) return fail(*e);
    std::lock_guard l(store_.mutex_);
    if (store_.delete_failure_) return fail(Error::other(*store_.delete_failure_));
    // Counted before the erase, so a delete of an absent entry still counts and returns false.
    ++store_.deletes_;
    return store_.blobs_.erase(key_) > 0;
  }

 private:
  FakeCredentialStore& store_;
  FakeCredentialStore::Key key_;
};

// Copies the hook under the lock and calls it after releasing it. calls_ rises even when no hook
// is set.
std::optional<support::Error> FakeCredentialStore::before_call(std::string_view operation) {
  CallHook hook;
  {
    std::lock_guard l(mutex_);
    ++calls_;
    hook = hook_;
  }
  return hook ? hook(operation) : std::nullopt;
}

support::Result<std::unique_ptr<platform::CredentialEntry>> FakeCredentialStore::open_entry(std::string_view service,
                                                                                           std::string_view user) {
  std::lock_guard l(mutex_);
  if (open_failure_) return fail(Error::other(*open_failure_));
  // Opening never looks at the map, so a key with no secret opens fine and then reads as empty.
  return std::make_unique<FakeCredentialEntry>(*this, Key(service, user));
}

std::optional<std::string> FakeCredentialStore::secret(std::string_view service, std::string_view user) const {
  std::lock_guard l(mutex_);
  auto it = blobs_.find(Key(service, user));
  if (it == blobs_.end()) return std::nullopt;
  auto text = platform::decode_credential_blob(it->second);
  // Unlike read_secret, a decode failure here shows only as no value.
  if (!text) return std::nullopt;
  return *text;
}

void FakeCredentialStore::set_secret(std::string_view secret, std::string_view service, std::string_view user) {
  std::string blob = platform::encode_credential_blob(secret).value();  // a secret no store takes is a test's mistake
  std::lock_guard l(mutex_);
  blobs_[Key(service, user)] = std::move(blob);
}

void FakeCredentialStore::set_blob(std::string blob, std::string_view service, std::string_view user) {
  std::lock_guard l(mutex_);
  blobs_[Key(service, user)] = std::move(blob);
}

void FakeCredentialStore::erase(std::string_view service, std::string_view user) {
  std::lock_guard l(mutex_);
  blobs_.erase(Key(service, user));
}

bool FakeCredentialStore::has_entry(std::string_view service, std::string_view user) const {
  std::lock_guard l(mutex_);
  return blobs_.contains(Key(service, user));
}

// open_entry keeps working; only the reads, writes and deletes of entries fail.
void FakeCredentialStore::go_out_of_service(std::string text) {
  std::lock_guard l(mutex_);
  read_failure_ = write_failure_ = delete_failure_ = std::move(text);
}

}  // namespace nudgelet::fakes
