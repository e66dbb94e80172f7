// Merging: writes the live documents of committed segments as new segments, exactly what
// indexing the documents afresh would produce. By default the inputs' postings, norms, columns
// and sources are copied with the documents renumbered (all inputs are held in memory at once,
// encoded, and one term's lists are decoded at a time); where a copy cannot know what re-indexing
// would write, the documents are re-indexed from their stored sources through the same field
// pipeline as newly added documents (one input held at a time, sources parsed one by one). One
// thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "kesa/analysis/registry.h"
#include "kesa/core/result.h"
#include "kesa/mapping/mapping.h"
#include "kesa/scoring/live_docs.h"
#include "kesa/storage/storage.h"

namespace kesa {

// The segments a merge read and wrote.
struct MergeDocMap {
  // Input segments in merge order, by the id in their header (the key of their deletions).
  std::vector<uint64_t> inputs;
  std::vector<uint64_t> outputs;  // ids of the segments written, in order
  std::vector<uint32_t> output_doc_counts;  // documents of each output, nested children included
  bool copied = false;  // written by copying rather than re-indexing
};

// How a merge writes its output. kCopy copies the inputs' postings, columns and sources with
// the documents renumbered, which gives the same bytes as re-indexing; where the copy cannot
// know those bytes (see segment/segment_copier.h) it re-indexes instead. kReindex always
// re-indexes the stored sources.
enum class MergeMethod : uint8_t { kCopy, kReindex };

struct MergeInputs {
  Storage& storage;
  const Mapping& mapping;
  const AnalyzerRegistry& analyzers;
  const DeletionSet& deletions;
  // Hands out a fresh segment id for each output segment.
  std::function<uint64_t()> take_segment_id;
  // Generates an _id only for a document whose id cannot be recovered (a damaged segment).
  uint64_t& id_counter;
  MergeMethod method = MergeMethod::kCopy;
};

// Reads the committed segments `ids` in order and writes their live top-level documents (nested
// children regenerated from their parents) as new segments, usually one; a further one is
// started only when the first would exceed the documents a segment can address. Documents keep
// their _id: the source's "_id" string, or else the value of the old "_id" column. Deleted
// documents and documents whose stored source cannot be read or is not a JSON object are left
// out. When no document survives nothing is written. The written segments are pending in the
// storage, not committed; the caller removes the inputs and commits. On error the segments
// already written are queued for removal, so committing later cannot bring in half a merge.
Result<MergeDocMap> write_merged_segments(const MergeInputs& in, std::span<const uint64_t> ids);

// The re-indexing merge alone, whatever `in.method` says.
Result<MergeDocMap> reindex_segments(const MergeInputs& in, std::span<const uint64_t> ids);

}  // namespace kesa
