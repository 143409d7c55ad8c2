/*
 * Turns a device name into text the popup's ASCII font can draw. sanitize_label maps each Unicode
 * scalar to one byte: a-z are upper-cased, A-Z, digits, space, '-', '.' and '_' are kept, and
 * anything else becomes a space. fit_label then collapses space runs, trims the ends and shortens
 * the result.
 */
#include "shell/popup/labels.hpp"

#include "support/text.hpp"

namespace nudgelet::shell {

std::string sanitize_label(std::string_view text) {
  // Invalid UTF-8 is replaced first, so next_scalar always reads well-formed text.
  const std::string valid = support::is_valid_utf8(text) ? std::string(text) : support::utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  std::size_t pos = 0;
  while (pos < valid.size()) {
    const char32_t c = support::next_scalar(valid, pos);
    if (c >= U'a' && c <= U'z') {
      out += static_cast<char>(c - U'a' + U'A');
    } else if ((c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U' ' || c == U'-' || c == U'.' ||
               c == U'_') {
      out += static_cast<char>(c);
    } else {
      out += ' ';
    }
  }
  return out;
}

std::string fit_label(std::string_view text, std::size_t limit) {
  const std::string sanitized = sanitize_label(text);
  std::string joined;
  std::size_t i = 0;
  while (i < sanitized.size()) {
    while (i < sanitized.size() && sanitized[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < sanitized.size() && sanitized[i] != ' ') ++i;
    if (i > start) {
      if (!joined.empty()) joined += ' ';
      joined.append(sanitized, start, i - start);
    }
  }
  // A name with nothing drawable, such as one made only of emoji, becomes "THIS DEVICE".
  if (joined.empty()) return "THIS DEVICE";
  // Only ASCII is left, so bytes are characters.
  if (joined.size() > limit) return joined.substr(0, limit >= 3 ? limit - 3 : 0) + "...";
  return joined;
}

}  // namespace nudgelet::shell
