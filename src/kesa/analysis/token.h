// Token: one term produced by analysis, with byte offsets into the text given to
// Analyzer::analyze and a position in the token stream. OffsetCorrection maps offsets in a
// character filter's output back to its input. Plain values; a TokenList owns its tokens.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kesa {

struct Token {
  std::string text;
  uint64_t start_offset = 0;  // first byte of the token in the analyzed input
  uint64_t end_offset = 0;    // one past the last byte
  uint32_t position = 0;      // several tokens may share a position; gaps are allowed

  bool operator==(const Token& other) const = default;
};

using TokenList = std::vector<Token>;

// (offset, delta): `offset` is a byte offset in a character filter's output; adding `delta` to
// any offset at or after it gives the offset in the filter's input. Deltas are cumulative.
struct OffsetCorrection {
  uint64_t offset = 0;
  int64_t delta = 0;

  bool operator==(const OffsetCorrection& other) const = default;
};

using OffsetCorrections = std::vector<OffsetCorrection>;

}  // namespace kesa
