/*
 * Holds the scripted answers as plain fields and the per-query counters as atomics, so increments
 * made from several threads are not lost.
 */
#pragma once
// Scripted security-screen facts, counting what was asked.

#include <atomic>

#include "platform/security_screen.hpp"

namespace nudgelet::fakes {

class FakeSecurityScreen final : public platform::SecurityScreen {
 public:
  bool policy_allows_software_sas() override;
  bool has_ui_access() override;
  platform::SasCall send_sas() override;

  bool policy_allows = false;
  bool ui_access = false;
  platform::SasCall call = platform::SasCall::Sent;

  std::atomic<int> policy_reads{0};
  std::atomic<int> ui_access_reads{0};
  std::atomic<int> sas_calls{0};
};

}  // namespace nudgelet::fakes
