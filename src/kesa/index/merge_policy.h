// MergePolicy: decides after each engine commit whether a small group of committed segments
// should be rewritten as one. It sees one descriptor per committed segment and prefers the
// cheapest group: the smallest segments by byte length, weighted towards segments with many
// deleted documents. Fixed settings, a plain value; select_merge is pure and costs
// O(n log n + n * max_merge_at_once) for n segments.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kesa {

struct SegmentDescriptor {
  uint64_t segment_id = 0;
  uint64_t byte_length = 0;
  uint32_t doc_count = 0;
  uint32_t deleted_count = 0;
};

struct MergePolicy {
  // Most segments in one merge, for the policy and for force merges.
  uint32_t max_merge_at_once = 10;
  // With this many segments or fewer, only segments with deletions are worth merging.
  uint32_t segments_per_tier = 10;
  // Kept with the settings; no rule uses it.
  uint64_t floor_segment_bytes = 2u << 20;
  // Upper bound of the summed byte lengths of the segments of one merge.
  uint64_t max_merged_segment_bytes = uint64_t{5} << 30;

  // The ids (ascending) of the segments to merge, or nullopt. `segments` is in directory order.
  std::optional<std::vector<uint64_t>> select_merge(
      std::span<const SegmentDescriptor> segments) const;
};

}  // namespace kesa
