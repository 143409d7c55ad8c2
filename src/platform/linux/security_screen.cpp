/*
 * Linux backend of SecurityScreen: its one implementation reports no permitting policy, no UI
 * access and no library, and the factory returns a fresh instance on each call.
 */
#include "platform/linux/security_screen.hpp"

namespace nudgelet::platform::linux_backend {

namespace {

class NoSecurityScreen final : public SecurityScreen {
 public:
  bool policy_allows_software_sas() override { return false; }
  bool has_ui_access() override { return false; }
  SasCall send_sas() override { return SasCall::LibraryMissing; }
};

}  // namespace

std::unique_ptr<SecurityScreen> make_security_screen() { return std::make_unique<NoSecurityScreen>(); }

}  // namespace nudgelet::platform::linux_backend
