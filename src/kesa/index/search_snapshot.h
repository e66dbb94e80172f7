// SearchSnapshot: the read-only view of one commit that searches run against: a reader for every
// committed segment (bytes held in memory), the analyzers and a copy of the mapping. Shared by
// reference with the results of the searches that used it, which keep it alive after later writes
// or after the engine is gone. Immutable once built, so any thread may read it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kesa/analysis/registry.h"
#include "kesa/mapping/mapping.h"
#include "kesa/segment/reader.h"

namespace kesa {

class FileSystem;

struct SearchSnapshot {
  std::vector<std::shared_ptr<SegmentReader>> segments;  // directory order
  std::shared_ptr<const AnalyzerRegistry> analyzers;
  Mapping mapping;
  uint64_t version = 0;  // the engine's write_version when it was built

  // Scoring statistics: documents over all segments (deleted ones included), and per field the
  // average length decoded from the norms of every segment that has them (documents without the
  // field count with length 0). A field without norms anywhere has no entry.
  uint64_t doc_count = 0;
  std::unordered_map<std::string, float> avg_field_length;

  // The reader of a segment id, or null.
  const SegmentReader* segment(uint64_t segment_id) const;
};

// Opens the index file on `path` read-side and loads every committed segment. Readers of
// `previous` whose segment is still committed are reused (segment ids are never reused, so the
// same id means the same bytes), so a snapshot after a write reads only the new segments.
Result<std::shared_ptr<const SearchSnapshot>> build_snapshot(
    FileSystem& fs, const std::string& path, const SearchSnapshot* previous,
    std::shared_ptr<const AnalyzerRegistry> analyzers, const Mapping& mapping, uint64_t version);

}  // namespace kesa
