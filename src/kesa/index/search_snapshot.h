// SearchSnapshot: the read-only view of one commit that searches run against: a reader for every
// committed segment (bytes held in memory), the analyzers and a copy of the mapping. Shared by
// reference with the results of the searches that used it, which keep it alive after later writes
// or after the engine is gone. Immutable once built, so any thread may read it.
#pragma once

#include <cstdint>
#include <memory>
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
