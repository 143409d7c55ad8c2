/*
 * Finds PEM sections in a viewed text and decodes their bodies as strict Base64. Each next call
 * finds a BEGIN line at a line start, takes its label, seeks the END line of that same label and
 * decodes what lies between. The cursor passes the BEGIN line before any verdict, so calling next
 * again after Damaged reaches later sections.
 */
#include "service/pem.hpp"

#include <array>
#include <cstdint>

namespace nudgelet::service {

namespace {

constexpr std::string_view begin_marker = "-----BEGIN ";
constexpr std::string_view end_marker = "-----END ";
constexpr std::string_view dashes = "-----";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Byte value to Base64 digit 0 to 63; every byte outside the alphabet, '=' included, maps to -1.
constexpr std::array<std::int8_t, 256> base64_table = [] {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}();

// Position of `marker` at the start of a line, from `from` on; npos when there is none.
std::size_t find_at_line_start(std::string_view text, std::string_view marker, std::size_t from) {
  // Matches that follow any character other than a line break are skipped.
  for (std::size_t at = text.find(marker, from); at != std::string_view::npos; at = text.find(marker, at + 1)) {
    if (at == 0 || text[at - 1] == '\n' || text[at - 1] == '\r') return at;
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<std::vector<unsigned char>> decode_base64(std::string_view text) {
  std::vector<unsigned char> out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t symbols = 0;
  std::size_t padding = 0;
  for (char c : text) {
    if (is_space(c)) continue;
    if (c == '=') {
      ++padding;
      ++symbols;
      continue;
    }
    if (padding > 0) return std::nullopt;  // data after padding
    const std::int8_t v = base64_table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    ++symbols;
    // Six bits go in per symbol, and a byte comes out once eight are held. For "QQ==", 'Q' is 16,
    // so acc goes to 16 and then to 1040 with 12 bits; that emits (1040 >> 4) & 0xFF = 65 and
    // leaves 4 zero bits.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<unsigned char>((acc >> bits) & 0xFFu));
    }
  }
  // '=' counts as a symbol, so a padded group still totals four; an empty text passes and yields
  // no bytes.
  if (symbols % 4 != 0 || padding > 2) return std::nullopt;
  // Leftover bits must be zero, as canonical encoders write them.
  if (bits > 0 && (acc & ((1u << bits) - 1u)) != 0) return std::nullopt;
  return out;
}

PemReader::Outcome PemReader::next(PemSection& out) {
  const std::size_t begin = find_at_line_start(text_, begin_marker, pos_);
  if (begin == std::string_view::npos) {
    // Parking the cursor at the end keeps later calls returning End.
    pos_ = text_.size();
    return Outcome::End;
  }
  // Whatever the verdict on this section, reading goes on after its BEGIN line at least.
  const std::size_t label_start = begin + begin_marker.size();
  const std::size_t line_end = text_.find_first_of("\r\n", label_start);
  const std::string_view begin_line =
      text_.substr(label_start, (line_end == std::string_view::npos ? text_.size() : line_end) - label_start);
  pos_ = line_end == std::string_view::npos ? text_.size() : line_end;
  // The BEGIN line must end in five dashes: "-----BEGIN CERTIFICATE-----" gives the label
  // CERTIFICATE.
  if (begin_line.size() < dashes.size() || begin_line.substr(begin_line.size() - dashes.size()) != dashes)
    return Outcome::Damaged;
  const std::string_view label = begin_line.substr(0, begin_line.size() - dashes.size());

  std::string end_line(end_marker);
  end_line.append(label).append(dashes);
  const std::size_t end = find_at_line_start(text_, end_line, pos_);
  if (end == std::string_view::npos) return Outcome::Damaged;
  // The same label must close the section: an END line of another label before it is damage.
  const std::size_t other_end = find_at_line_start(text_, end_marker, pos_);
  if (other_end < end) return Outcome::Damaged;
  auto der = decode_base64(text_.substr(pos_, end - pos_));
  // The cursor passes the END line even when the body fails to decode, so a later call goes on
  // beyond this section.
  pos_ = end + end_line.size();
  if (!der) return Outcome::Damaged;
  out.label.assign(label);
  out.der = std::move(*der);
  return Outcome::Section;
}

}  // namespace nudgelet::service
