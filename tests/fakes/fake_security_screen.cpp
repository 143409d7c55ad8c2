#include "fakes/fake_security_screen.hpp"

namespace nudgelet::fakes {

std::optional<std::uint32_t> FakeSecurityScreen::software_sas_policy() {
  ++policy_reads;
  return policy;
}

bool FakeSecurityScreen::has_ui_access() {
  ++ui_access_reads;
  return ui_access;
}

platform::SasCall FakeSecurityScreen::send_sas() {
  ++sas_calls;
  return call;
}

}  // namespace nudgelet::fakes
