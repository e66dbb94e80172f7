// Writing one segment from the live documents of other segments by copying what they store
// (posting lists, norms, columns and stored sources) with the documents renumbered, instead of
// analysing every source again. The result is byte for byte the segment a SegmentBuilder writes
// when the same documents are added again in the same order: term lists are merged in
// dictionary order and encoded by the same encoders, norms and column values are taken as
// stored, sources are appended as the compact JSON they already are.
// Where the stored bytes do not say what re-adding the sources would write, the copy declines
// and the caller re-indexes (see copy_segments). Memory: the inputs' bytes, the output being
// encoded, and the lists of one term at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "kesa/core/codec.h"
#include "kesa/core/result.h"
#include "kesa/mapping/mapping.h"
#include "kesa/segment/reader.h"

namespace kesa {

// doc_map entry of a document that is not copied (deleted).
inline constexpr uint32_t kDroppedDoc = 0xFFFFFFFFu;

struct CopySource {
  const SegmentReader* segment = nullptr;
  uint64_t storage_id = 0;  // the id errors name
  // The output number of each of the segment's documents, or kDroppedDoc. Copied documents
  // take increasing numbers, input after input.
  std::span<const uint32_t> doc_map;
};

// The error of a live document whose stored source cannot be read back as a JSON object: a
// merge never drops a document silently.
Error unreadable_source(uint64_t segment_id, uint32_t doc, const std::string& why);

// Whether the mapping lets a merge copy at all: nested documents, geo fields and vector fields
// are rebuilt from their sources (children, shapes and graphs are not copied).
bool mapping_allows_copy(const Mapping& mapping);

// Encodes the segment `segment_id` of `doc_count` documents from the inputs. nullopt when the
// copy cannot be exact and the documents must be re-indexed instead:
// - the mapping does not allow a copy (mapping_allows_copy);
// - an input's field table differs from the mapping's (it was written under an older mapping,
//   so re-indexing may index members it left out);
// - a live document has no _id value (re-indexing would generate one);
// - a double column is stored as the constant 0 (the signs of its zeros are not kept);
// - an input with live documents has no section for a field the output indexes while it may
//   have held a term too long to index (such a term still counts in the field's length, which
//   re-indexing would put in the norms): always for analysed text, and for other fields when
//   one of its live sources is longer than the longest term;
// - an input section without norms.
// Errors are IndexCorrupted from the inputs; a live document without a stored source or with
// one that is not a JSON object gives unreadable_source.
Result<std::optional<Bytes>> copy_segments(uint64_t segment_id, const Mapping& mapping,
                                           std::span<const CopySource> inputs,
                                           uint32_t doc_count);

}  // namespace kesa
