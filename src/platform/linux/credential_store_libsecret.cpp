/*
 * Stores, reads and deletes one secret per service and user pair in the session's Secret Service
 * through libsecret. Each entry carries the pair as lookup attributes, a "service (user)" label
 * and the store's time bound. Every entry operation starts one asynchronous libsecret call and
 * then blocks in run. run drives a private main context until the call's callback fires or the
 * deadline and grace timers give up. It then turns the finished result into a value or an error.
 */
#include "platform/linux/credential_store_libsecret.hpp"

#include <libsecret/secret.h>

#include <string>

#include "support/text.hpp"

namespace nudgelet::platform::linux_backend {

using support::Error;
using support::fail;

namespace {

// Built once and shared by every call; its two string attributes match the keys Attributes fills
// in, so a lookup or clear finds what a store wrote for the same pair.
const SecretSchema* credential_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.nudgelet.Companion.Credential";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// One asynchronous libsecret call driven on a private main context, cancelled when it has not
// finished within the bound. A call that does not even finish within a short grace period after
// its cancellation is abandoned (its small record is leaked rather than freed under a callback
// that may still come).
constexpr guint cancellation_grace_ms = 250;

// Shared by run and the callbacks: on_ready sets result and done, on_deadline sets timed_out and
// grace, on_grace_over sets abandoned. It is heap-allocated so an abandoned call can stay
// allocated for a late on_ready.
struct PendingCall {
  GMainContext* context = nullptr;
  GAsyncResult* result = nullptr;
  GCancellable* cancellable = nullptr;
  GSource* grace = nullptr;
  bool done = false;
  bool timed_out = false;
  bool abandoned = false;
};

// Takes its own reference because the result is used after this callback returns; run releases it.
void on_ready(GObject*, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<PendingCall*>(data);
  g_object_ref(result);
  call->result = result;
  call->done = true;
}

// Fires 250 ms after the cancellation and ends run's loop without a result.
gboolean on_grace_over(gpointer data) {
  static_cast<PendingCall*>(data)->abandoned = true;
  return G_SOURCE_REMOVE;
}

// Fires once when the bound passes: it cancels the call and attaches the grace timer to the same
// context, so run's loop keeps waking.
gboolean on_deadline(gpointer data) {
  auto* call = static_cast<PendingCall*>(data);
  call->timed_out = true;
  g_cancellable_cancel(call->cancellable);
  call->grace = g_timeout_source_new(cancellation_grace_ms);
  g_source_set_callback(call->grace, on_grace_over, call, nullptr);
  g_source_attach(call->grace, call->context);
  return G_SOURCE_REMOVE;
}

// Owns copies of the service and user text so the table's value pointers stay valid; the table
// frees neither keys nor values, so copying is deleted.
class Attributes {
 public:
  Attributes(std::string_view service, std::string_view user) : service_(service), user_(user) {
    table_ = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(table_, const_cast<char*>("service"), service_.data());
    g_hash_table_insert(table_, const_cast<char*>("user"), user_.data());
  }
  ~Attributes() { g_hash_table_unref(table_); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  GHashTable* get() const { return table_; }

 private:
  std::string service_, user_;
  GHashTable* table_;
};

class LibsecretEntry final : public CredentialEntry {
 public:
  LibsecretEntry(std::string_view service, std::string_view user, std::chrono::milliseconds timeout)
      : attributes_(service, user), label_(std::string(service) + " (" + std::string(user) + ")"), timeout_(timeout) {}

  // A lookup that matches nothing gives no value and no error, which becomes an empty optional,
  // not a failure; a null byte pointer reads as empty.
  support::Result<std::optional<std::string>> read_secret() override {
    return run(
        [&](GCancellable* c, PendingCall* call) {
          secret_password_lookupv(credential_schema(), attributes_.get(), c, on_ready, call);
        },
        [](GAsyncResult* result, GError** error) -> support::Result<std::optional<std::string>> {
          SecretValue* value = secret_password_lookup_binary_finish(result, error);
          if (*error) return fail(Error::other((*error)->message));
          if (value == nullptr) return std::optional<std::string>();
          gsize length = 0;
          const gchar* bytes = secret_value_get(value, &length);
          std::string secret(bytes ? bytes : "", bytes ? length : 0);
          secret_value_unref(value);
          if (!support::is_valid_utf8(secret)) return fail(Error::other("the stored secret is not valid UTF-8"));
          return std::optional<std::string>(std::move(secret));
        });
  }

  support::Status write_secret(std::string_view secret) override {
    // The same limit as the Windows store, so the token lands in the same place everywhere.
    if (auto blob = encode_credential_blob(secret); !blob) return fail(blob.error());
    // Released after run returns, whether the store succeeded, failed or timed out; the item goes
    // to the default collection under label_.
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    auto status = run(
        [&](GCancellable* c, PendingCall* call) {
          secret_password_storev_binary(credential_schema(), attributes_.get(), SECRET_COLLECTION_DEFAULT,
                                        label_.c_str(), value, c, on_ready, call);
        },
        [](GAsyncResult* result, GError** error) -> support::Status {
          // False without an error still fails, with a fixed message.
          if (!secret_password_store_finish(result, error) || *error)
            return fail(Error::other(*error ? (*error)->message : "the secret could not be stored"));
          return {};
        });
    secret_value_unref(value);
    return status;
  }

  support::Result<bool> delete_secret() override {
    return run(
        [&](GCancellable* c, PendingCall* call) {
          secret_password_clearv(credential_schema(), attributes_.get(), c, on_ready, call);
        },
        [](GAsyncResult* result, GError** error) -> support::Result<bool> {
          // False with no error means no item matched, reported as false rather than as a failure.
          gboolean removed = secret_password_clear_finish(result, error);
          if (*error) return fail(Error::other((*error)->message));
          return removed != FALSE;
        });
  }

 private:
  // start gets the cancellable and the PendingCall as callback data; finish builds the outcome.
  // Waiting lasts at most timeout_ plus the grace, about 3250 ms by default.
  template <class Start, class Finish>
  auto run(Start start, Finish finish) -> decltype(finish(nullptr, nullptr)) {
    using Outcome = decltype(finish(nullptr, nullptr));
    GMainContext* context = g_main_context_new();
    // Pushed before start, because GIO delivers the callback on the thread-default context current
    // when the call began.
    g_main_context_push_thread_default(context);
    auto* call = new PendingCall;
    call->context = context;
    call->cancellable = g_cancellable_new();
    start(call->cancellable, call);
    GSource* deadline = g_timeout_source_new(static_cast<guint>(timeout_.count()));
    g_source_set_callback(deadline, on_deadline, call, nullptr);
    g_source_attach(deadline, context);
    while (!call->done && !call->abandoned) g_main_context_iteration(context, TRUE);
    // Removed whether or not it fired, so an unfired deadline never touches call afterwards.
    g_source_destroy(deadline);
    g_source_unref(deadline);

    // TimedOut stays unless the call finished before the deadline; one that finishes during the
    // grace period is still reported as "did not answer within 3000 ms".
    Outcome outcome = fail(Error::custom(support::ErrorKind::TimedOut,
                                         "the OS credential store did not answer within " +
                                             std::to_string(timeout_.count()) + " ms"));
    if (call->done && !call->timed_out) {
      GError* error = nullptr;
      outcome = finish(call->result, &error);
      if (error) g_error_free(error);
    }
    g_main_context_pop_thread_default(context);
    // Only a finished call is freed with its grace timer, result and cancellable; an abandoned one
    // is left, since its callback may still write into it.
    if (call->done) {
      if (call->grace) {
        g_source_destroy(call->grace);
        g_source_unref(call->grace);
      }
      if (call->result) g_object_unref(call->result);
      g_object_unref(call->cancellable);
      delete call;
    }
    g_main_context_unref(context);
    return outcome;
  }

  Attributes attributes_;
  std::string label_;
  std::chrono::milliseconds timeout_;
};

// Opening an entry does no I/O and never fails; each entry gets this store's bound.
class LibsecretStore final : public CredentialStore {
 public:
  explicit LibsecretStore(std::chrono::milliseconds timeout) : timeout_(timeout) {}
  support::Result<std::unique_ptr<CredentialEntry>> open_entry(std::string_view service,
                                                                std::string_view user) override {
    return std::make_unique<LibsecretEntry>(service, user, timeout_);
  }

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace

std::unique_ptr<CredentialStore> make_credential_store(std::chrono::milliseconds call_timeout) {
  return std::make_unique<LibsecretStore>(call_timeout);
}

}  // namespace nudgelet::platform::linux_backend
