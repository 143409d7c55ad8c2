#pragma once
// Scripted security-screen facts, counting what was asked.

#include <atomic>
#include <optional>

#include "platform/security_screen.hpp"

namespace nudgelet::fakes {

class FakeSecurityScreen final : public platform::SecurityScreen {
 public:
  std::optional<std::uint32_t> software_sas_policy() override;
  bool has_ui_access() override;
  platform::SasCall send_sas() override;

  std::optional<std::uint32_t> policy;
  bool ui_access = false;
  platform::SasCall call = platform::SasCall::Sent;

  std::atomic<int> policy_reads{0};
  std::atomic<int> ui_access_reads{0};
  std::atomic<int> sas_calls{0};
};

}  // namespace nudgelet::fakes
