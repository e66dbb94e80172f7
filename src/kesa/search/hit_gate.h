// HitGate: passes on to its target only the documents of one segment that score at least a
// minimum ("min_score") and that a filter's scorer also matches ("post_filter"). Documents
// arrive in increasing order, so the filter's scorer only moves forward. Belongs to the
// segment's task; costs one comparison and at most one advance per document.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "kesa/scoring/weight.h"

namespace kesa {

class HitGate final : public SegmentCollector {
 public:
  // With `filtered`, a document passes only when `filter` (null: nothing in this segment)
  // matches it.
  HitGate(SegmentCollector& target, std::optional<float> min_score, bool filtered,
          std::unique_ptr<Scorer> filter);

  void collect(uint32_t doc, float score) override;
  void collect_batch(const uint32_t* docs, const float* scores, size_t n) override;
  void collect_range(uint32_t first, uint32_t end, float score) override;
  float min_competitive_score() const override { return target_.min_competitive_score(); }
  void note_pruned() override { target_.note_pruned(); }

  // Corrupt bytes the filter met.
  Result<void> status() const;

 private:
  bool passes(uint32_t doc, float score);

  SegmentCollector& target_;
  std::optional<float> min_score_;
  bool filtered_;
  std::unique_ptr<Scorer> filter_;
};

}  // namespace kesa
