#pragma once
// The display label of a device name: upper-case ASCII letters, digits, space, '-', '.' and '_',
// white space collapsed, cut with "..." beyond a limit. The QR popup shows it with a limit of 22,
// the "Connected Devices" submenu with 32.

#include <cstddef>
#include <string>
#include <string_view>

namespace nudgelet::shell {

// Each character on its own: a-z to A-Z; A-Z, 0-9, space, '-', '.', '_' unchanged; anything else
// (also every character beyond U+007F) one space.
std::string sanitize_label(std::string_view text);

// sanitize_label, then runs of spaces collapsed and the ends trimmed; "THIS DEVICE" when nothing
// is left; the first limit - 3 characters and "..." when longer than `limit`.
std::string fit_label(std::string_view text, std::size_t limit);

}  // namespace nudgelet::shell
