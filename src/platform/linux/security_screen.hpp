#pragma once
// Linux has no secure attention sequence an application may raise: no UI access, so the
// security-screen command always takes its "needs UI access" path (and its lock fallback).

#include <memory>

#include "platform/security_screen.hpp"

namespace nudgelet::platform::linux_backend {

std::unique_ptr<SecurityScreen> make_security_screen();

}  // namespace nudgelet::platform::linux_backend
