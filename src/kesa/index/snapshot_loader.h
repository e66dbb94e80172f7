// Loading a SearchSnapshot from the index file: the committed segments are read whole into
// memory and opened as segment readers. One thread at a time (the engine's).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kesa/analysis/registry.h"
#include "kesa/core/result.h"
#include "kesa/mapping/mapping.h"
#include "kesa/scoring/search_snapshot.h"

namespace kesa {

class FileSystem;

// Opens the index file on `path` read-side and loads every committed segment. Readers of
// `previous` whose segment is still committed are reused (segment ids are never reused, so the
// same id means the same bytes), so a snapshot after a write reads only the new segments.
Result<std::shared_ptr<const SearchSnapshot>> build_snapshot(
    FileSystem& fs, const std::string& path, const SearchSnapshot* previous,
    std::shared_ptr<const AnalyzerRegistry> analyzers, const Mapping& mapping, uint64_t version);

}  // namespace kesa
