/*
 * Each query bumps its own counter and then returns the value the test scripted for it.
 */
#include "fakes/fake_security_screen.hpp"

namespace nudgelet::fakes {

bool FakeSecurityScreen::policy_allows_software_sas() {
  ++policy_reads;
  return policy_allows;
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
