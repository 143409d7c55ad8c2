#pragma once
// PEM textual encoding (RFC 7468): the writer used for the stored identity (CRLF line ends,
// 64-character Base64 lines) and a reader for the first block of a text.

#include <cstdint>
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

// "-----BEGIN <label>-----", Base64 in lines of 64, "-----END <label>-----", each line ended by CRLF.
std::string encode_pem(std::string_view label, std::string_view der);
// The first block of `text` (text before it is skipped): no block, a body that is not Base64 or
// an END label that differs from the BEGIN label is an error.
support::Result<PemBlock> find_first_pem_block(std::string_view text);
// Every block of the text in order, with the same errors; an empty list when there is none.
support::Result<std::vector<PemBlock>> read_pem_blocks(std::string_view text);

}  // namespace nudgelet::state
