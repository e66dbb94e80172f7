#include "kesa/index/merge_policy.h"

#include <algorithm>
#include <cmath>

namespace kesa {

namespace {

double deletion_ratio(const SegmentDescriptor& segment) {
  if (segment.doc_count == 0) return 0.0;
  return std::min(1.0, static_cast<double>(segment.deleted_count) / segment.doc_count);
}

// The bytes a merge would keep of the segment. Byte lengths come from the file, so sums of them
// are taken in double precision: they cannot wrap around.
double live_bytes(const SegmentDescriptor& segment) {
  return static_cast<double>(segment.byte_length) * (1.0 - deletion_ratio(segment));
}

}  // namespace

uint64_t MergePolicy::allowed_segment_count(std::span<const SegmentDescriptor> segments) const {
  if (segments.empty()) return 0;
  const double floor_bytes = static_cast<double>(std::max<uint64_t>(floor_segment_bytes, 1));
  double total = 0, smallest = 0;
  bool first = true;
  for (const SegmentDescriptor& segment : segments) {
    const double size = std::max(live_bytes(segment), floor_bytes);
    total += size;
    smallest = first ? size : std::min(smallest, size);
    first = false;
  }
  // Tier by tier from the smallest: each holds segments_per_tier segments of its size; what is
  // left over moves to the next tier, max_merge_at_once times larger.
  const double growth = std::max<uint32_t>(max_merge_at_once, 2);
  uint64_t allowed = 0;
  double tier_size = smallest, remaining = total;
  while (true) {
    const double in_tier = remaining / tier_size;
    if (in_tier < segments_per_tier) {
      allowed += static_cast<uint64_t>(std::ceil(in_tier));
      break;
    }
    allowed += segments_per_tier;
    remaining -= segments_per_tier * tier_size;
    tier_size *= growth;
  }
  return std::max<uint64_t>(allowed, segments_per_tier);
}

std::optional<std::vector<uint64_t>> MergePolicy::select_merge(
    std::span<const SegmentDescriptor> segments) const {
  const double bound = static_cast<double>(max_merged_segment_bytes);
  // Segments past half the bound are left alone unless their deletions make a rewrite pay off:
  // merging them with others would soon produce a segment over the bound anyway.
  std::vector<SegmentDescriptor> eligible;
  std::optional<SegmentDescriptor> most_deleted;
  for (const SegmentDescriptor& segment : segments) {
    const double ratio = deletion_ratio(segment);
    if (ratio >= deleted_ratio_to_rewrite &&
        (!most_deleted || ratio > deletion_ratio(*most_deleted))) {
      most_deleted = segment;
    }
    if (live_bytes(segment) <= bound / 2) eligible.push_back(segment);
  }

  if (eligible.size() > allowed_segment_count(eligible)) {
    // Largest first (stable: equal sizes keep directory order); windows of consecutive sizes.
    std::stable_sort(eligible.begin(), eligible.end(),
                     [](const SegmentDescriptor& a, const SegmentDescriptor& b) {
                       return live_bytes(a) > live_bytes(b);
                     });
    const double floor_bytes = static_cast<double>(std::max<uint64_t>(floor_segment_bytes, 1));
    std::optional<double> best_score;
    size_t best_start = 0, best_length = 0;
    for (size_t start = 0; start + 1 < eligible.size(); ++start) {
      double total = 0, total_floored = 0, bytes = 0;
      size_t length = 0;
      while (length < max_merge_at_once && start + length < eligible.size()) {
        const SegmentDescriptor& next = eligible[start + length];
        if (total + live_bytes(next) > bound) break;
        total += live_bytes(next);
        total_floored += std::max(live_bytes(next), floor_bytes);
        bytes += static_cast<double>(next.byte_length);
        ++length;
      }
      if (length < 2) continue;
      // Lower is better: a merge of equal sizes (skew 1 / length) that reclaims deletions
      // (live share squared), mildly preferring smaller merges.
      const double largest = std::max(live_bytes(eligible[start]), floor_bytes);
      const double skew = largest / total_floored;
      const double live_share = bytes > 0 ? total / bytes : 1.0;
      const double score = skew * std::pow(total_floored, 0.05) * live_share * live_share;
      if (!best_score || score < *best_score) {
        best_score = score;
        best_start = start;
        best_length = length;
      }
    }
    if (best_score) {
      std::vector<uint64_t> ids;
      for (size_t i = best_start; i < best_start + best_length; ++i) {
        ids.push_back(eligible[i].segment_id);
      }
      std::sort(ids.begin(), ids.end());
      return ids;
    }
  }
  // Within bounds: only a heavily deleted segment is worth rewriting, alone.
  if (most_deleted) return std::vector<uint64_t>{most_deleted->segment_id};
  return std::nullopt;
}

}  // namespace kesa
