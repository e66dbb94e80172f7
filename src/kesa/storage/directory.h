// The directory that every commit writes into one block: the high-water mark, the segment entries,
// the free extents and the engine's opaque metadata blob. Plain values plus the exact byte
// encoding; parsing reads untrusted bytes through ByteReader and checks counts before allocating.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kesa/core/codec.h"
#include "kesa/core/result.h"

namespace kesa {

struct FreeExtent {
  uint64_t start_block = 0;
  uint32_t block_count = 0;

  bool operator==(const FreeExtent&) const = default;
};

// One stored segment: a run of consecutive blocks holding `byte_length` bytes.
struct SegmentEntry {
  uint64_t start_block = 0;
  uint32_t block_count = 0;
  uint64_t segment_id = 0;
  uint64_t generation = 0;  // commit generation in which the segment was written
  uint64_t byte_length = 0;

  bool operator==(const SegmentEntry&) const = default;
};

struct Directory {
  uint64_t high_water_mark = 0;
  std::vector<SegmentEntry> entries;  // commit order
  std::vector<FreeExtent> free_extents;
  Bytes metadata;

  bool operator==(const Directory&) const = default;
};

inline constexpr size_t kSegmentEntrySize = 36;
inline constexpr size_t kFreeExtentSize = 12;

// Exact serialized size: 20 + 36 entries + 12 extents + blob length.
uint64_t encoded_size(const Directory& directory);

// Appends the serialized directory to `out`.
void encode_directory(const Directory& directory, Bytes& out);

// Parses the start of a directory block. Bytes after the blob are ignored. A block that ends
// before the blob's length field reads as an empty blob; a blob length that runs past the end is
// IndexCorrupted, since the metadata would otherwise silently vanish.
Result<Directory> parse_directory(std::span<const uint8_t> block);

// Checks that the directory describes a consistent file: every segment run and free extent lies
// below the high-water mark, each segment's bytes fit its run, and no segment run overlaps another
// run, a free extent or the directory's own block (`own_block`). A file that breaks these would
// let later allocations overwrite live data. IndexCorrupted on failure.
Result<void> check_directory_layout(const Directory& directory, uint64_t own_block);

}  // namespace kesa
