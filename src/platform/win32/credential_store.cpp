// Windows Credential Manager. An entry is a generic credential whose target name is the user
// name, a dot and the service name; its blob is the secret's UTF-16LE code units without a
// terminator. Earlier runs stored the pairing token in exactly this form, so it must not change.
#include <windows.h>
#include <wincred.h>

#include "platform/win32/backends.hpp"
#include "platform/win32/os_win_error.hpp"

namespace nudgelet::platform::win32 {

namespace {

using support::fail;

// Owns the buffer CredReadW allocates and frees it with CredFree when it leaves scope, on every
// return path; copying is deleted so it is freed once.
class CredentialBuffer {
 public:
  explicit CredentialBuffer(PCREDENTIALW credential) : credential_(credential) {}
  ~CredentialBuffer() { CredFree(credential_); }
  CredentialBuffer(const CredentialBuffer&) = delete;
  CredentialBuffer& operator=(const CredentialBuffer&) = delete;
  // Only built after a successful CredReadW, so the pointer is not null here.
  const CREDENTIALW& operator*() const { return *credential_; }

 private:
  PCREDENTIALW credential_;
};

class WindowsCredentialEntry final : public CredentialEntry {
 public:
  WindowsCredentialEntry(std::wstring target, std::wstring user) : target_(std::move(target)), user_(std::move(user)) {}

  support::Result<std::optional<std::string>> read_secret() override {
    PCREDENTIALW raw = nullptr;
    // A missing entry is an empty result, not an error; GetLastError is read before anything else
    // can change it.
    if (!CredReadW(target_.c_str(), CRED_TYPE_GENERIC, 0, &raw)) {
      const DWORD code = GetLastError();
      if (code == ERROR_NOT_FOUND) return std::optional<std::string>();
      return fail(windows_error(code));
    }
    CredentialBuffer credential(raw);
    const auto* bytes = reinterpret_cast<const char*>((*credential).CredentialBlob);
    // A null blob reads as empty, whatever size it reports.
    const std::string_view blob = bytes == nullptr ? std::string_view() : std::string_view(bytes, (*credential).CredentialBlobSize);
    auto secret = decode_credential_blob(blob);
    if (!secret) return fail(secret.error());
    return std::optional<std::string>(std::move(*secret));
  }

  support::Status write_secret(std::string_view secret) override {
    auto blob = encode_credential_blob(secret);
    if (!blob) return fail(blob.error());
    // Zero-initialized so the fields not set here stay empty; the pointers into target_, user_ and
    // blob stay valid until CredWriteW returns.
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target_.data();
    credential.UserName = user_.data();
    // Stored past this logon session rather than for it alone.
    credential.Persist = CRED_PERSIST_ENTERPRISE;
    credential.CredentialBlobSize = static_cast<DWORD>(blob->size());
    credential.CredentialBlob = reinterpret_cast<LPBYTE>(blob->data());
    if (!CredWriteW(&credential, 0)) return fail(last_error());
    return {};
  }

  // True when an entry was removed, false when there was none, the Windows error otherwise.
  support::Result<bool> delete_secret() override {
    if (CredDeleteW(target_.c_str(), CRED_TYPE_GENERIC, 0)) return true;
    const DWORD code = GetLastError();
    if (code == ERROR_NOT_FOUND) return false;
    return fail(windows_error(code));
  }

 private:
  std::wstring target_;
  std::wstring user_;
};

class WindowsCredentialStore final : public CredentialStore {
 public:
  support::Result<std::unique_ptr<CredentialEntry>> open_entry(std::string_view service, std::string_view user) override {
    // With service "companion" and user "token" the target is "token.companion"; nothing is read
    // or created until a secret is read or written.
    std::string target = std::string(user) + "." + std::string(service);
    return std::unique_ptr<CredentialEntry>(std::make_unique<WindowsCredentialEntry>(widen(target), widen(user)));
  }
};

}  // namespace

std::unique_ptr<CredentialStore> make_credential_store() { return std::make_unique<WindowsCredentialStore>(); }

}  // namespace nudgelet::platform::win32
