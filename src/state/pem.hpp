#pragma once
// PEM textual encoding (RFC 7468): the writer used for the stored identity (CRLF line ends,
// 64-character Base64 lines) and the reader of the blocks of a text, one after another.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace nudgelet::state {

struct PemBlock {
  std::string label;
  std::vector<std::uint8_t> bytes;
  // Offset just past the block's END line (where a search for the next block would start).
  std::size_t end_offset = 0;
};

// Reads the blocks of a text in order; text between blocks is skipped. A broken block (no END
// line, an END label that differs from the BEGIN label, a body that is not Base64) is reported as
// an error and ends the reading, so a caller can keep the blocks read before it.
class PemReader {
 public:
  explicit PemReader(std::string_view text) : text_(text) {}

  // The next block or its error; std::nullopt when no further block follows or after an error.
  std::optional<support::Result<PemBlock>> next();

 private:
  std::string_view text_;
  std::size_t from_ = 0;
};

// "-----BEGIN <label>-----", Base64 in lines of 64, "-----END <label>-----", each line ended by CRLF.
std::string encode_pem(std::string_view label, std::string_view der);
// The first block of `text` (text before it is skipped): no block, a body that is not Base64 or
// an END label that differs from the BEGIN label is an error.
support::Result<PemBlock> find_first_pem_block(std::string_view text);
// Every block of the text in order, with the same errors; an empty list when there is none.
support::Result<std::vector<PemBlock>> read_pem_blocks(std::string_view text);

}  // namespace nudgelet::state
