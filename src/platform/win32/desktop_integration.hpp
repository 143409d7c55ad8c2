#pragma once
// The Windows desktop helpers' translations: what the registry calls of the start-up entry and
// the message box report, turned into the program's outcomes.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/desktop_integration.hpp"
#include "support/error.hpp"

namespace nudgelet::platform::win32 {

// The registry status of each step of writing or deleting the Run value; 0 is success.
struct RunValueSteps {
  std::uint32_t open_status = 0;    // RegCreateKeyExW of the Run key
  std::uint32_t change_status = 0;  // RegSetValueExW or RegDeleteValueW; not tried when opening failed
  std::uint32_t close_status = 0;   // RegCloseKey; not tried when opening failed
};

// Success, or the text of the step that failed: a failed close outweighs a failed change, and
// deleting a value that was not there (ERROR_FILE_NOT_FOUND) succeeds.
support::Status run_value_outcome(bool enabled, const RunValueSteps& steps);

// The form of a final path name that Explorer takes: "\\?\C:\..." as "C:\..." and
// "\\?\UNC\server\share\..." as "\\server\share\...". A path without an ordinary form keeps
// the extended one: one longer than MAX_PATH allows, one with a component that the ordinary form
// would read as something else (a trailing dot or blank, a device name such as "CON" or "nul.txt"),
// or a volume path; text without the extended prefix is returned unchanged.
std::wstring ordinary_path_form(std::wstring_view path);

// The answer a MessageBoxW result stands for: IDYES is Yes, 0 (the box failed) is NotShown,
// anything else No.
Answer message_box_answer(int result);

}  // namespace nudgelet::platform::win32
