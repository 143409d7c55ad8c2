/*
 * Reads and writes PEM text, which is labelled blocks of Base64 between "-----BEGIN label-----"
 * and "-----END label-----" lines. next_block finds the first BEGIN marker at a line start with a
 * complete label line, then the first END marker at a line start after it, checks that the labels
 * match and decodes the body. PemReader::next walks a text by resuming at each block's end_offset,
 * and find_first_pem_block and read_pem_blocks are built on it. encode_pem does the reverse, with
 * 64-character lines and CRLF endings.
 */
#include "state/pem.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace nudgelet::state {

using support::Error;
using support::ErrorKind;
using support::fail;

namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view begin_marker = "-----BEGIN ";
constexpr std::string_view end_marker = "-----END ";
constexpr std::string_view dashes = "-----";

Error pem_error(std::string message) { return Error::custom(ErrorKind::InvalidData, std::move(message)); }

bool is_pem_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

int sextet(char c) {
  auto at = alphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// Standard Base64 with "=" padding; white space between characters is skipped (RFC 7468's lax
// reading). Non-canonical trailing bits are refused, so one text has one meaning.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view body) {
  // White space is removed first, so the length check below counts Base64 characters only.
  std::string chars;
  chars.reserve(body.size());
  for (char c : body)
    if (!is_pem_space(c)) chars += c;
  // For example, five characters are refused; an empty body gives an empty vector.
  if (chars.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < chars.size() && chars[chars.size() - 1 - padding] == '=') ++padding;
  std::vector<std::uint8_t> out;
  out.reserve(chars.size() / 4 * 3);
  std::uint32_t accumulator = 0;
  int bits = 0;
  // Trace of "TWE=": T and W give 12 bits, so one byte 0x4D is written and 4 bits are left. E adds
  // 6 bits, making 10, so 0x61 is written and 2 bits are left. The result is "Ma". Only the low
  // bits are ever read, so older bits shifted out of the 32-bit accumulator do not matter.
  for (std::size_t i = 0; i < chars.size() - padding; ++i) {
    int v = sextet(chars[i]);
    if (v < 0) return std::nullopt;
    accumulator = (accumulator << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((accumulator >> bits) & 0xff));
    }
  }
  // The leftover bits must be zero. "TWE=" leaves 00 and passes; "TWF=" leaves 01 and is refused.
  if (bits > 0 && (accumulator & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Each group of 3 bytes becomes 4 characters, and a short last group is padded. For example, "Ma"
// is chunk 0x4D6100, which gives "TWE=".
std::string encode_base64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t chunk = static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i])) << 16;
    std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    if (n > 1) chunk |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i + 1])) << 8;
    if (n > 2) chunk |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i + 2]));
    out += alphabet[(chunk >> 18) & 63];
    out += alphabet[(chunk >> 12) & 63];
    out += n > 1 ? alphabet[(chunk >> 6) & 63] : '=';
    out += n > 2 ? alphabet[chunk & 63] : '=';
  }
  return out;
}

// Only '\n' ends a line; with CRLF the '\r' comes before it, so CRLF lines also count.
bool at_line_start(std::string_view text, std::size_t pos) { return pos == 0 || text[pos - 1] == '\n'; }

// The label after a marker at `pos`, and the offset just past the closing dashes.
std::optional<std::pair<std::string_view, std::size_t>> label_after(std::string_view text, std::size_t pos,
                                                                     std::string_view marker) {
  // The label is everything between the marker and the first "-----" on that line. Anything but
  // white space after the closing dashes makes the line incomplete; a trailing '\r' is white
  // space.
  std::size_t label_start = pos + marker.size();
  std::size_t line_end = text.find('\n', label_start);
  std::string_view line = text.substr(label_start, line_end == std::string_view::npos ? text.npos : line_end - label_start);
  std::size_t close = line.find(dashes);
  if (close == std::string_view::npos) return std::nullopt;
  for (char c : line.substr(close + dashes.size()))
    if (!is_pem_space(c)) return std::nullopt;
  return std::pair{line.substr(0, close), label_start + close + dashes.size()};
}

// The first block at or after `from`; std::nullopt when there is none.
std::optional<support::Result<PemBlock>> next_block(std::string_view text, std::size_t from) {
  // BEGIN markers that are not at a line start, or whose line is incomplete, are skipped, and the
  // search resumes one character later.
  for (std::size_t pos = text.find(begin_marker, from); pos != std::string_view::npos;
       pos = text.find(begin_marker, pos + 1)) {
    if (!at_line_start(text, pos)) continue;
    auto begin = label_after(text, pos, begin_marker);
    if (!begin) continue;
    auto [label, body_start] = *begin;
    std::size_t end_pos = body_start;
    // END markers in the middle of a line are skipped. The body runs from the BEGIN line's closing
    // dashes up to the END marker, and its line breaks are dropped by decode_base64.
    for (;;) {
      end_pos = text.find(end_marker, end_pos);
      // Once a valid BEGIN line is found, a missing END line fails the read instead of moving on.
      if (end_pos == std::string_view::npos)
        return fail(pem_error("malformed PEM: the " + std::string(label) + " block has no END line"));
      if (at_line_start(text, end_pos)) break;
      ++end_pos;
    }
    auto end = label_after(text, end_pos, end_marker);
    if (!end) return fail(pem_error("malformed PEM: the END line of the " + std::string(label) + " block is incomplete"));
    if (end->first != label)
      return fail(pem_error("malformed PEM: BEGIN label \"" + std::string(label) + "\" does not match END label \"" +
                            std::string(end->first) + "\""));
    auto bytes = decode_base64(text.substr(body_start, end_pos - body_start));
    if (!bytes) return fail(pem_error("malformed PEM: the body of the " + std::string(label) + " block is not valid Base64"));
    std::size_t after = text.find('\n', end->second);
    // end_offset is the start of the line after the END line, or the text's end.
    return PemBlock{std::string(label), std::move(*bytes), after == std::string_view::npos ? text.size() : after + 1};
  }
  return std::nullopt;
}

}  // namespace

std::string encode_pem(std::string_view label, std::string_view der) {
  std::string base64 = encode_base64(der);
  std::string out;
  // The reserve estimates 2 bytes of CRLF per 64 Base64 characters, which is size / 32.
  out.reserve(base64.size() + base64.size() / 32 + 2 * label.size() + 40);
  out.append(begin_marker).append(label).append(dashes).append("\r\n");
  // The last line may be shorter than 64 characters, because append clamps the count; empty der
  // writes no body lines.
  for (std::size_t i = 0; i < base64.size(); i += 64) out.append(base64, i, 64).append("\r\n");
  out.append(end_marker).append(label).append(dashes).append("\r\n");
  return out;
}

std::optional<support::Result<PemBlock>> PemReader::next() {
  if (from_ >= text_.size()) return std::nullopt;
  auto block = next_block(text_, from_);
  // On an error or when no block is left, the reader jumps to the end, so an error is reported
  // once and the next call gives nullopt.
  from_ = block && *block ? (*block)->end_offset : text_.size();
  return block;
}

support::Result<PemBlock> find_first_pem_block(std::string_view text) {
  auto block = PemReader(text).next();
  // A text with no block becomes an error. A failure in the first block is passed on as it is.
  if (!block) return fail(pem_error("no PEM block found"));
  return std::move(*block);
}

support::Result<std::vector<PemBlock>> read_pem_blocks(std::string_view text) {
  std::vector<PemBlock> blocks;
  PemReader reader(text);
  // Stops at the first malformed block and returns only its error, dropping the blocks already
  // read; an empty text gives an empty vector.
  while (auto block = reader.next()) {
    if (!*block) return fail(block->error());
    blocks.push_back(std::move(**block));
  }
  return blocks;
}

}  // namespace nudgelet::state
