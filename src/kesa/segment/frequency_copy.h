// Frequency copies of long positional lists, derived in memory from the stored bytes.
//
// A positional list stores each document's delta, frequency and positions back to back, so a
// query that needs only documents and frequencies (a term, a conjunction or disjunction of terms,
// a filter, a sort) still reads and steps over every position. For a list of at least
// frequency_copy_min_docs() documents, one checked pass writes its documents and frequencies in
// the block encoding into memory; those callers then read the copy with the block cursor, which
// decodes 128 postings at a time with nothing in between and jumps blocks by their skip entries.
// Queries that need positions (phrases, spans) keep reading the stored list.
//
// Copies are built on first use and kept per list in a bounded cache owned by the segment's
// inverted index reader (see list_cache.h). The pass reads the list with the positional cursor's
// own checks, so a corrupt list fails the build with IndexCorrupted, as walking it would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kesa/core/codec.h"
#include "kesa/core/result.h"
#include "kesa/segment/list_cache.h"

namespace kesa {

// Shorter lists are walked; the setting is process-wide (0 turns copies off for every list,
// which tests use to compare results with and without them).
uint32_t frequency_copy_min_docs();
void set_frequency_copy_min_docs(uint32_t docs);
inline constexpr uint32_t kDefaultFrequencyCopyMinDocs = 256;

// The byte bound of each segment's cache of copies.
inline constexpr size_t kFrequencyCopyCacheBytes = size_t{32} << 20;

class FrequencyCopy {
 public:
  // One checked pass over a positional list (header included).
  static Result<FrequencyCopy> build(std::span<const uint8_t> positional_list);

  // The copy as a block-encoded list.
  std::span<const uint8_t> list() const { return bytes_; }
  size_t memory_bytes() const { return sizeof(*this) + bytes_.capacity(); }

 private:
  Bytes bytes_;
};

using FrequencyCopyCache = DerivedListCache<FrequencyCopy>;

}  // namespace kesa
