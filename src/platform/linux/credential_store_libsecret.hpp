#pragma once
// The Linux credential store on libsecret (the Secret Service of the desktop session). No
// session bus or no service means every operation fails, within a short bound per call.

#include <chrono>
#include <memory>

#include "platform/credential_store.hpp"

namespace nudgelet::platform::linux_backend {

inline constexpr std::chrono::milliseconds default_credential_timeout{3000};

std::unique_ptr<CredentialStore> make_credential_store(
    std::chrono::milliseconds call_timeout = default_credential_timeout);

}  // namespace nudgelet::platform::linux_backend
