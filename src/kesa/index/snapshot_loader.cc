/*
 * Reads a commit of the index file without the writer lock. Each read goes through read_stable,
 * which reads the header, runs the read on the commit that header names, then reads the header
 * again to check that nothing was committed meanwhile. read_committed_metadata uses it to decode a
 * commit's index metadata. build_snapshot uses it to open a commit's segment readers and build a
 * search snapshot with that commit's deletion sets. Opened readers are kept in a map by segment
 * id, which lives across attempts. A reader from the previous snapshot, or from an attempt that
 * had to be repeated, is reused when its whole directory entry matches.
 */
#include "kesa/index/snapshot_loader.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kesa/storage/single_file.h"

namespace kesa {
namespace {

// Runs read(header) on the commit the file names until the header is the same before and after
// the read. A header that cannot be read twice in a row is the file's own damage.
template <typename T, typename Read>
Result<T> read_stable(const File& file, const std::optional<FileHeader>& fixed, Read&& read) {
  // A given header is used as it stands, with no second header read to check it.
  if (fixed) return read(*fixed);
  std::optional<Result<T>> last;
  for (int attempt = 0; attempt < kStableReadAttempts; ++attempt) {
    // Attempts 0 to 2 run back to back. From attempt 3 on, each waits 100 microseconds per attempt
    // number, capped at 2000: attempt 3 waits 300, attempt 20 and later wait 2000.
    if (attempt >= 3) {
      // A writer commits in a tight loop: give it room to finish before reading again.
      std::this_thread::sleep_for(std::chrono::microseconds(std::min(100 * attempt, 2000)));
    }
    // A failed header read is tried once more at once. Two failures in a row return that error; a
    // single failure moves on to the next attempt, which reads the header afresh.
    Result<FileHeader> before = read_header(file);
    if (!before.ok()) {
      Result<FileHeader> again = read_header(file);
      if (!again.ok()) return std::move(again).error();
      continue;
    }
    Result<T> result = read(*before);
    Result<FileHeader> after = read_header(file);
    // The result is returned even when it is an error, because it belongs to a commit that stayed
    // in place. An unreadable or changed second header keeps the result as `last` and tries again.
    if (after.ok() && *after == *before) return result;
    last.emplace(std::move(result));
  }
  // Once the attempts run out, a failed last read returns its own error. Otherwise, when the last
  // read succeeded but the header kept moving, the generic I/O error below is returned.
  if (last && !last->ok()) return std::move(*last).error();
  return Error::io("the index file changed during each of " + std::to_string(kStableReadAttempts) +
                   " reads of its last commit");
}

}  // namespace

Result<CommittedMetadata> read_committed_metadata(const File& file, const std::string& path) {
  return read_stable<CommittedMetadata>(
      file, std::nullopt, [&](const FileHeader& header) -> Result<CommittedMetadata> {
        // Each failure is wrapped with the path and the step that failed; fell_back and generation
        // come from the committed state.
        Result<CommittedState> state = read_committed_state(file, header);
        if (!state.ok()) return in_file(state.error(), "reading the directory of", path);
        Result<IndexMetadata> metadata = decode_index_metadata(state->directory.metadata);
        if (!metadata.ok()) return in_file(metadata.error(), "reading the metadata of", path);
        return CommittedMetadata{header, std::move(metadata).value(), state->fell_back,
                                 state->generation};
      });
}

Result<LoadedSnapshot> build_snapshot(const File& file, const std::optional<FileHeader>& header,
                                      const LoadedSnapshot* previous,
                                      std::shared_ptr<const AnalyzerRegistry> analyzers,
                                      const Mapping& mapping, uint64_t version) {
  // By directory entry: a segment id alone may come back after a merge that wrote nothing
  // removed the newest segment, so the place and length in the file must match too.
  struct Known {
    SegmentEntry entry;
    std::shared_ptr<SegmentReader> reader;
  };
  std::unordered_map<uint64_t, Known> readers;
  // Previous readers are paired with entries by position, so they are taken only when the two
  // lists have the same length.
  if (previous != nullptr && previous->snapshot != nullptr &&
      previous->entries.size() == previous->snapshot->segments.size()) {
    for (size_t i = 0; i < previous->entries.size(); ++i) {
      readers.emplace(previous->entries[i].segment_id,
                      Known{previous->entries[i], previous->snapshot->segments[i]});
    }
  }
  return read_stable<LoadedSnapshot>(file, header, [&](const FileHeader& header)
                                                         -> Result<LoadedSnapshot> {
    KESA_ASSIGN_OR_RETURN(CommittedState state, read_committed_state(file, header));
    KESA_ASSIGN_OR_RETURN(IndexMetadata metadata, decode_index_metadata(state.directory.metadata));
    std::vector<std::shared_ptr<SegmentReader>> segments;
    segments.reserve(state.directory.entries.size());
    for (const SegmentEntry& entry : state.directory.entries) {
      // A reader is reused only when the whole entry is equal, not just the id.
      if (auto it = readers.find(entry.segment_id);
          it != readers.end() && it->second.entry == entry) {
        segments.push_back(it->second.reader);
        continue;
      }
      KESA_ASSIGN_OR_RETURN(Bytes bytes, read_segment_bytes(file, entry));
      KESA_ASSIGN_OR_RETURN(std::shared_ptr<SegmentReader> reader,
                            SegmentReader::open(std::move(bytes)));
      // The segment's own header must carry the id its directory entry gives; any other id is
      // reported as corruption.
      if (reader->segment_id() != entry.segment_id) {
        return Error::index_corrupted("segment " + std::to_string(entry.segment_id) +
                                      " holds segment id " + std::to_string(reader->segment_id()));
      }
      // insert_or_assign replaces a stale reader whose id came back with a different entry.
      readers.insert_or_assign(entry.segment_id, Known{entry, reader});
      segments.push_back(std::move(reader));
    }
    // The deletion sets come from the same commit's metadata, so segments and deletions always
    // describe one commit.
    KESA_ASSIGN_OR_RETURN(std::shared_ptr<const SearchSnapshot> snapshot,
                          make_search_snapshot(std::move(segments), analyzers, mapping, version,
                                               std::move(metadata.deletions)));
    return LoadedSnapshot{std::move(snapshot), header, std::move(state.directory.entries)};
  });
}

}  // namespace kesa
