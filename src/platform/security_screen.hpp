#pragma once
// The facts behind raising the secure attention sequence (the Ctrl+Alt+Delete screen): whether
// the machine policy lets applications raise it, whether this process has UI access, and the
// SendSAS call of sas.dll. The decision what to do with them is made once, above the platform
// layer.

#include <cstdint>

namespace nudgelet::platform {

enum class SasCall : std::uint8_t {
  Sent,             // SendSAS(TRUE) was called
  LibraryMissing,   // sas.dll could not be loaded
  FunctionMissing,  // sas.dll has no SendSAS export
};

class SecurityScreen {
 public:
  virtual ~SecurityScreen() = default;

  // Whether the machine policy lets an application with UI access raise the sequence (false when
  // the policy says nothing or cannot be read).
  virtual bool policy_allows_software_sas() = 0;
  // Whether the process token grants UI access (false when it cannot be read).
  virtual bool has_ui_access() = 0;
  // Loads sas.dll, looks up SendSAS, calls it with TRUE, frees the library.
  virtual SasCall send_sas() = 0;
};

}  // namespace nudgelet::platform
