// What the engine needs from the index file: segments stored under ids, an opaque metadata blob,
// and commits that make both durable atomically. Segment writes and removals stay pending until
// commit(); segments() and read_segment() see committed segments only.
// One thread at a time; the engine serializes all calls.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kesa/core/codec.h"
#include "kesa/core/result.h"
#include "kesa/storage/directory.h"
#include "kesa/storage/file_header.h"

namespace kesa {

// How the blocks of an index file are used: blocks up to the high-water mark, and the free ones
// among them (reusable by later writes). All zero for a storage that has no blocks.
struct BlockUsage {
  uint64_t block_size = 0;
  uint64_t total_blocks = 0;
  uint64_t free_blocks = 0;
};

class Storage {
 public:
  virtual ~Storage() = default;

  virtual Result<void> write_segment(uint64_t segment_id, std::span<const uint8_t> bytes) = 0;
  // The bytes of a committed segment; IndexNotFound "segment {}" when there is none.
  virtual Result<Bytes> read_segment(uint64_t segment_id) const = 0;
  virtual Result<void> commit() = 0;
  // Whether the directory commit() would write now (the pending segments, removals and
  // metadata) fits its one block; when it does not, commit() fails and writes nothing.
  virtual Result<bool> pending_commit_fits() const = 0;
  // Committed entries, in directory order.
  virtual const std::vector<SegmentEntry>& segments() const = 0;
  virtual uint64_t generation() const = 0;
  // Replaces the metadata blob; the next commit writes a directory even if no segment changed.
  virtual void set_metadata(Bytes metadata) = 0;
  // The last blob set, committed or not, or the one loaded at open.
  virtual const Bytes& metadata() const = 0;
  // Queues segments for removal at the next commit; unknown ids are ignored then.
  virtual void remove_segments(std::span<const uint64_t> segment_ids) = 0;
  virtual BlockUsage block_usage() const { return {}; }
  // Drops everything not yet committed: segments written since the last commit (their blocks
  // are free again), queued removals and a metadata blob set since. The storage is then exactly
  // as its last commit left it.
  virtual void rollback() = 0;
  // The header as of the last commit (or as loaded): it names that commit.
  virtual const FileHeader& header() const = 0;
};

}  // namespace kesa
