// Merging: re-indexes the live documents of committed segments, read from their stored sources,
// into new segments through the same field pipeline as newly added documents. Postings are not
// copied, so a merged segment is exactly what indexing the documents afresh would produce.
// Streams: one input segment is held in memory at a time and sources are parsed one by one; the
// cost is that of re-indexing the surviving documents. One thread at a time.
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
};

struct MergeInputs {
  Storage& storage;
  const Mapping& mapping;
  const AnalyzerRegistry& analyzers;
  const DeletionSet& deletions;
  // Hands out a fresh segment id for each output segment.
  std::function<uint64_t()> take_segment_id;
  // Generates an _id only for a document whose id cannot be recovered (a damaged segment).
  uint64_t& id_counter;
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

}  // namespace kesa
