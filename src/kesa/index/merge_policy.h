// MergePolicy: decides after each engine commit whether a group of committed segments should be
// rewritten as one. Tiered: segments are grouped by size into tiers that grow by a factor of
// max_merge_at_once, each tier may hold segments_per_tier segments, and only when the index holds
// more segments than its tiers allow does the policy merge about max_merge_at_once segments of
// similar size. Every document is therefore rewritten about log(total / floor) times over the
// index's life instead of at every commit. Segments with many deleted documents are preferred,
// and a segment past half the merged-size bound is left alone until a third of it is deleted.
// A plain value; select_merge is pure and costs O(n log n + n * max_merge_at_once).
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
  // Most segments in one merge, for the policy and for force merges; also the growth factor
  // from one tier to the next.
  uint32_t max_merge_at_once = 10;
  // Segments each tier may hold before the policy merges.
  uint32_t segments_per_tier = 10;
  // Smaller segments count as this size, so that a run of tiny flushes forms one tier.
  uint64_t floor_segment_bytes = 2u << 20;
  // Upper bound of the summed byte lengths of the segments of one merge.
  uint64_t max_merged_segment_bytes = uint64_t{5} << 30;
  // A segment this much deleted is rewritten even when the tiers are within bounds.
  double deleted_ratio_to_rewrite = 1.0 / 3.0;

  // How many segments an index of these sizes may hold before the policy merges.
  uint64_t allowed_segment_count(std::span<const SegmentDescriptor> segments) const;
  // The ids (ascending) of the segments to merge, or nullopt. `segments` is in directory order.
  std::optional<std::vector<uint64_t>> select_merge(
      std::span<const SegmentDescriptor> segments) const;
};

}  // namespace kesa
