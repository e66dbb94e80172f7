#include "kesa/index/merge_policy.h"

#include <algorithm>

namespace kesa {

namespace {

double deletion_ratio(const SegmentDescriptor& segment) {
  if (segment.doc_count == 0) return 0.0;
  return static_cast<double>(segment.deleted_count) / segment.doc_count;
}

}  // namespace

std::optional<std::vector<uint64_t>> MergePolicy::select_merge(
    std::span<const SegmentDescriptor> segments) const {
  if (segments.size() < 2) return std::nullopt;
  if (segments.size() <= segments_per_tier &&
      std::none_of(segments.begin(), segments.end(),
                   [](const SegmentDescriptor& s) { return deletion_ratio(s) > 0; })) {
    return std::nullopt;
  }

  std::vector<SegmentDescriptor> sorted(segments.begin(), segments.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const SegmentDescriptor& a, const SegmentDescriptor& b) {
                     return a.byte_length < b.byte_length;
                   });

  std::optional<double> best_score;
  size_t best_start = 0, best_length = 0;
  for (size_t start = 0; start < sorted.size(); ++start) {
    uint64_t total = sorted[start].byte_length;
    double ratios = deletion_ratio(sorted[start]);
    for (size_t length = 2; length <= max_merge_at_once && start + length <= sorted.size();
         ++length) {
      const SegmentDescriptor& last = sorted[start + length - 1];
      // Byte lengths come from the file; compare without letting the sum wrap around.
      if (total > max_merged_segment_bytes ||
          last.byte_length > max_merged_segment_bytes - total) {
        break;
      }
      total += last.byte_length;
      ratios += deletion_ratio(last);
      const double score = static_cast<double>(total) / max_merged_segment_bytes -
                           ratios / static_cast<double>(length);
      if (!best_score || score < *best_score) {
        best_score = score;
        best_start = start;
        best_length = length;
      }
    }
  }
  if (!best_score) return std::nullopt;

  std::vector<uint64_t> ids;
  for (size_t i = best_start; i < best_start + best_length; ++i) {
    ids.push_back(sorted[i].segment_id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace kesa
