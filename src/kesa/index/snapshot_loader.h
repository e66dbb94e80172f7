// Reading the index file the way a reader does: without the writer lock, while another Index (in
// this process or another) may be committing. Nothing here writes to the file. Every read is
// checked against the header afterwards: when the header changed meanwhile, the blocks read may
// have been handed out again by the writer, so the read is repeated on the newer commit, a
// bounded number of times. A result therefore always shows one commit whole: its segments and
// the deletion sets stored with them, never a mix of two. One thread at a time per call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kesa/analysis/registry.h"
#include "kesa/core/result.h"
#include "kesa/index/metadata.h"
#include "kesa/mapping/mapping.h"
#include "kesa/scoring/search_snapshot.h"
#include "kesa/storage/directory.h"
#include "kesa/storage/file_header.h"
#include "kesa/storage/file_system.h"

namespace kesa {

// How many times a read is tried while the file keeps changing under it.
inline constexpr int kStableReadAttempts = 100;

// The index metadata of the commit the file names, with the header that names it. Errors name
// `path` and what was being read.
struct CommittedMetadata {
  FileHeader header;
  IndexMetadata metadata;
  bool fell_back = false;   // the active root failed; this is the commit before it
  uint64_t generation = 0;  // of the commit read
};
Result<CommittedMetadata> read_committed_metadata(const File& file, const std::string& path);

struct LoadedSnapshot {
  std::shared_ptr<const SearchSnapshot> snapshot;
  FileHeader header;                  // names the commit the snapshot shows
  std::vector<SegmentEntry> entries;  // its directory entries, one per segment reader
};

// Loads every segment of the commit the file names into memory, with that commit's deletion
// sets; or of the commit `header` names, when given (the writer's own last commit: no one else
// commits then, and a commit of its own that failed may have reached the file's header).
// Readers of `previous` whose directory entry is unchanged are reused, so a snapshot after a
// write reads only the new segments; so are segments read by an attempt that had to be
// repeated, when the newer commit names them with the same entry (a segment committed
// throughout was never overwritten).
Result<LoadedSnapshot> build_snapshot(const File& file, const std::optional<FileHeader>& header,
                                      const LoadedSnapshot* previous,
                                      std::shared_ptr<const AnalyzerRegistry> analyzers,
                                      const Mapping& mapping, uint64_t version);

}  // namespace kesa
