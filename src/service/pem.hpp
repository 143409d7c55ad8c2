#pragma once
// Reads the PEM sections (RFC 7468) of a text one after another: label and decoded bytes. Text
// between sections is skipped; a section without its end line or with a body that is not
// Base64 is damaged.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nudgelet::service {

struct PemSection {
  std::string label;
  std::vector<unsigned char> der;
};

class PemReader {
 public:
  explicit PemReader(std::string_view text) : text_(text) {}

  enum class Outcome { Section, End, Damaged };
  // The next section into `out`, End when no further "-----BEGIN " line follows, or Damaged.
  Outcome next(PemSection& out);

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Strict Base64 (RFC 4648 alphabet with '=' padding); white space between characters is skipped.
std::optional<std::vector<unsigned char>> decode_base64(std::string_view text);

}  // namespace nudgelet::service
