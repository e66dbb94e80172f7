/*
 * Serialises the directory block and parses it back, all little-endian. The block holds a
 * high-water mark, the entry and free-extent counts, the fixed-size entries and extents, then a
 * length-prefixed metadata blob. parse_directory checks only that the bytes are present.
 * check_directory_layout then checks the parsed ranges against the high-water mark and against
 * each other, so both are needed before the block numbers are used.
 */
#include "kesa/storage/directory.h"

#include <algorithm>
#include <string>

#include "kesa/core/byte_reader.h"
#include "kesa/storage/file_header.h"

namespace kesa {

uint64_t encoded_size(const Directory& directory) {
  // The 20 fixed bytes are the u64 high-water mark, the two u32 counts and the u32 metadata
  // length.
  return 20 + kSegmentEntrySize * directory.entries.size() +
         kFreeExtentSize * directory.free_extents.size() + directory.metadata.size();
}

void encode_directory(const Directory& directory, Bytes& out) {
  out.reserve(out.size() + encoded_size(directory));
  append_le<uint64_t>(out, directory.high_water_mark);
  append_le<uint32_t>(out, static_cast<uint32_t>(directory.entries.size()));
  append_le<uint32_t>(out, static_cast<uint32_t>(directory.free_extents.size()));
  for (const SegmentEntry& e : directory.entries) {
    append_le<uint64_t>(out, e.segment_id);
    append_le<uint64_t>(out, e.start_block);
    append_le<uint32_t>(out, e.block_count);
    append_le<uint64_t>(out, e.generation);
    append_le<uint64_t>(out, e.byte_length);
  }
  for (const FreeExtent& f : directory.free_extents) {
    append_le<uint64_t>(out, f.start_block);
    append_le<uint32_t>(out, f.block_count);
  }
  append_le<uint32_t>(out, static_cast<uint32_t>(directory.metadata.size()));
  out.insert(out.end(), directory.metadata.begin(), directory.metadata.end());
}

Result<Directory> parse_directory(std::span<const uint8_t> block) {
  // 16 bytes hold the high-water mark and both counts.
  if (block.size() < 16) return Error::index_corrupted("metadata block too small for header");
  ByteReader reader(block);
  Directory directory;
  KESA_ASSIGN_OR_RETURN(directory.high_water_mark, reader.u64());
  KESA_ASSIGN_OR_RETURN(uint32_t n, reader.u32());
  KESA_ASSIGN_OR_RETURN(uint32_t m, reader.u32());
  // Computed in 64 bits so large counts cannot wrap, and checked before the vectors are sized from
  // n and m.
  const uint64_t need = 16 + uint64_t{kSegmentEntrySize} * n + uint64_t{kFreeExtentSize} * m;
  if (block.size() < need) {
    return Error::index_corrupted("metadata block truncated: need " + std::to_string(need) +
                                  " bytes, got " + std::to_string(block.size()));
  }
  directory.entries.resize(n);
  for (SegmentEntry& e : directory.entries) {
    KESA_ASSIGN_OR_RETURN(e.segment_id, reader.u64());
    KESA_ASSIGN_OR_RETURN(e.start_block, reader.u64());
    KESA_ASSIGN_OR_RETURN(e.block_count, reader.u32());
    KESA_ASSIGN_OR_RETURN(e.generation, reader.u64());
    KESA_ASSIGN_OR_RETURN(e.byte_length, reader.u64());
  }
  directory.free_extents.resize(m);
  for (FreeExtent& f : directory.free_extents) {
    KESA_ASSIGN_OR_RETURN(f.start_block, reader.u64());
    KESA_ASSIGN_OR_RETURN(f.block_count, reader.u32());
  }
  // A block that ends right after the free extents carries no metadata; bytes after the metadata
  // blob are not checked.
  if (reader.remaining() < 4) return directory;
  KESA_ASSIGN_OR_RETURN(uint32_t blob_length, reader.u32());
  if (blob_length > reader.remaining()) {
    return Error::index_corrupted("metadata blob truncated: need " + std::to_string(blob_length) +
                                  " bytes, got " + std::to_string(reader.remaining()));
  }
  KESA_ASSIGN_OR_RETURN(auto blob, reader.bytes(blob_length));
  directory.metadata.assign(blob.begin(), blob.end());
  return directory;
}

Result<void> check_directory_layout(const Directory& directory, uint64_t own_block) {
  const uint64_t hwm = directory.high_water_mark;
  // Bounds the mark before any block range is compared against it.
  if (hwm > kMaxBlockCount) {
    return Error::index_corrupted("directory high-water mark " + std::to_string(hwm) +
                                  " out of range");
  }
  if (own_block >= hwm) {
    return Error::index_corrupted("directory block " + std::to_string(own_block) +
                                  " lies beyond the high-water mark " + std::to_string(hwm));
  }
  // A run of blocks with what it belongs to, for the overlap check.
  struct Run {
    uint64_t start;
    uint64_t end;
    bool free;
    uint64_t segment_id;
  };
  auto describe = [](const Run& run) {
    if (run.free) return std::string("a free extent");
    if (run.segment_id == kNoBlock) return std::string("the directory block");
    return "segment " + std::to_string(run.segment_id);
  };
  std::vector<Run> runs;
  runs.reserve(directory.entries.size() + directory.free_extents.size() + 1);
  // The directory's own block takes part in the overlap check, marked by the segment id kNoBlock.
  runs.push_back({own_block, own_block + 1, false, kNoBlock});
  for (const SegmentEntry& e : directory.entries) {
    const Run run{e.start_block, e.start_block + e.block_count, false, e.segment_id};
    // Compared by subtraction so that start + count cannot wrap; each run must be nonempty and end
    // at or below hwm.
    if (e.block_count == 0 || e.start_block > hwm || e.block_count > hwm - e.start_block) {
      return Error::index_corrupted("directory: " + describe(run) + " has blocks outside [0, " +
                                    std::to_string(hwm) + ")");
    }
    // E.g. a run of 2 blocks allows a byte length from 1 to 2 * kBlockSize.
    if (e.byte_length == 0 || e.byte_length > uint64_t{e.block_count} * kBlockSize) {
      return Error::index_corrupted("directory: " + describe(run) + " byte length " +
                                    std::to_string(e.byte_length) + " does not fit its " +
                                    std::to_string(e.block_count) + " blocks");
    }
    runs.push_back(run);
  }
  for (const FreeExtent& f : directory.free_extents) {
    if (f.block_count == 0 || f.start_block > hwm || f.block_count > hwm - f.start_block) {
      return Error::index_corrupted("directory: a free extent has blocks outside [0, " +
                                    std::to_string(hwm) + ")");
    }
    runs.push_back({f.start_block, f.start_block + f.block_count, true, 0});
  }
  std::sort(runs.begin(), runs.end(),
            [](const Run& a, const Run& b) { return a.start < b.start; });
  // Free extents may overlap each other (the allocator merges them); anything else that shares a
  // block with another run is corrupt. Sweep keeping the furthest-reaching used and free runs.
  const Run* used = nullptr;
  const Run* free = nullptr;
  for (const Run& run : runs) {
    const Run* clash = nullptr;
    // Any run clashes with the furthest-reaching used run so far, and a used run also clashes with
    // the furthest free run. Runs with the same start are caught in either order, since each kind
    // is checked against the other.
    if (used != nullptr && used->end > run.start) clash = used;
    if (!run.free && free != nullptr && free->end > run.start) clash = free;
    if (clash != nullptr) {
      return Error::index_corrupted("directory: " + describe(run) + " overlaps " +
                                    describe(*clash) + " at block " + std::to_string(run.start));
    }
    // reach is whichever pointer matches the run's kind. Keeping the furthest end, not the last
    // run, preserves a long run's reach: free [0,10), free [2,3), then used [5,6) still clashes at
    // 5. The pointers stay valid because runs no longer changes after sorting.
    const Run*& reach = run.free ? free : used;
    if (reach == nullptr || run.end > reach->end) reach = &run;
  }
  return {};
}

}  // namespace kesa
