// Stores the component checksums and then the header checksum that match a segment's bytes, as
// a hostile file would, so that opening the segment gets past the checksums and changed bytes
// reach the decoders. Shared by the tests and the fuzz targets (no test framework here).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <xxhash.h>

#include "kesa/core/codec.h"
#include "kesa/segment/format.h"

namespace kesa::testing {

// Returns false (changing nothing) when the segment header cannot be parsed.
inline bool seal_segment(std::span<uint8_t> segment) {
  auto header = decode_segment_header(segment, /*verify_checksum=*/false);
  if (!header.ok() || header->header_length > segment.size()) return false;
  constexpr size_t kFirstEntry = 29;  // after magic, ids, counts, checksum and component count
  constexpr size_t kEntryBytes = 25;
  constexpr size_t kChecksumInEntry = 17;
  for (size_t i = 0; i < header->components.size(); ++i) {
    const ComponentEntry& entry = header->components[i];
    if (entry.offset > segment.size() || entry.length > segment.size() - entry.offset) continue;
    store_le<uint64_t>(segment.data() + kFirstEntry + kEntryBytes * i + kChecksumInEntry,
                       XXH3_64bits(segment.data() + entry.offset, entry.length));
  }
  store_le<uint64_t>(segment.data() + 20,
                     segment_header_checksum(segment.first(header->header_length)));
  return true;
}

}  // namespace kesa::testing
