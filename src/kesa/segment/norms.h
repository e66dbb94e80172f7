// Length norms: one byte per document and field holding the field's token count, compressed to a
// byte that keeps lengths below 25 exactly and the top five bits of longer ones. BM25 turns the
// byte back into a length. Norms blocks live inside the field sections of the inverted index.
#pragma once

#include <cstdint>
#include <span>

#include "kesa/core/codec.h"
#include "kesa/core/result.h"

namespace kesa {

// Token count to norm byte. Counts too long for the byte's range (393,216 and more) saturate at
// 255 instead of wrapping around to small lengths.
uint8_t encode_norm(uint32_t length);
uint32_t decode_norm(uint8_t byte);

// Norms block: field_id, norm_count, then one byte per document.
Bytes encode_norms_block(uint16_t field_id, std::span<const uint8_t> norms);

struct NormsBlock {
  uint16_t field_id = 0;
  std::span<const uint8_t> norms;  // indexed by document number; borrowed from the segment

  // The document's byte; documents beyond the block read as 0 (no value).
  uint8_t norm(uint32_t doc) const { return doc < norms.size() ? norms[doc] : 0; }
};

// The one non-zero byte all documents with a length share: the byte, 0 when no document has a
// non-zero byte, or -1 when two documents differ (zero bytes, documents without the field, are
// ignored). A scan of the bytes.
int uniform_norm_byte(std::span<const uint8_t> norms);

// Parses a norms block in place; IndexCorrupted when the bytes are shorter than it claims.
Result<NormsBlock> parse_norms_block(std::span<const uint8_t> bytes);

}  // namespace kesa
