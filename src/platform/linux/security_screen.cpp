#include "platform/linux/security_screen.hpp"

namespace nudgelet::platform::linux_backend {

namespace {

class NoSecurityScreen final : public SecurityScreen {
 public:
  std::optional<std::uint32_t> software_sas_policy() override { return std::nullopt; }
  bool has_ui_access() override { return false; }
  SasCall send_sas() override { return SasCall::LibraryMissing; }
};

}  // namespace

std::unique_ptr<SecurityScreen> make_security_screen() { return std::make_unique<NoSecurityScreen>(); }

}  // namespace nudgelet::platform::linux_backend
