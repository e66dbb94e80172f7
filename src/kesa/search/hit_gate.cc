/*
 * Wraps a segment collector and forwards only the documents that reach the optional minimum score
 * and, when filtering is on, that the filter scorer also matches. Single documents, batches and
 * ranges each take the same two checks. A range is split into the runs of consecutive documents
 * that the filter matches.
 */
#include "kesa/search/hit_gate.h"

#include <utility>

namespace kesa {

HitGate::HitGate(SegmentCollector& target, std::optional<float> min_score, bool filtered,
                 std::unique_ptr<Scorer> filter)
    : target_(target), min_score_(min_score), filtered_(filtered), filter_(std::move(filter)) {}

// The score check comes first, so a low-scoring document never moves the filter. When filtering is
// on and the filter is null, every document is rejected.
bool HitGate::passes(uint32_t doc, float score) {
  if (min_score_ && score < *min_score_) return false;
  if (!filtered_) return true;
  if (!filter_) return false;
  // The filter is only ever advanced, never reset, so this relies on callers giving documents in
  // increasing order.
  if (filter_->doc() < doc) filter_->advance(doc);
  return filter_->doc() == doc;
}

void HitGate::collect(uint32_t doc, float score) {
  if (passes(doc, score)) target_.collect(doc, score);
}

void HitGate::collect_batch(const uint32_t* docs, const float* scores, size_t n) {
  // Passing documents are gathered into stack buffers of 128 and sent on whenever a buffer fills,
  // plus once at the end for the rest.
  constexpr size_t kRun = 128;
  uint32_t kept_docs[kRun];
  float kept_scores[kRun];
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!passes(docs[i], scores[i])) continue;
    kept_docs[kept] = docs[i];
    kept_scores[kept] = scores[i];
    if (++kept == kRun) {
      target_.collect_batch(kept_docs, kept_scores, kept);
      kept = 0;
    }
  }
  if (kept > 0) target_.collect_batch(kept_docs, kept_scores, kept);
}

void HitGate::collect_range(uint32_t first, uint32_t end, float score) {
  if (min_score_ && score < *min_score_) return;
  if (!filtered_) {
    target_.collect_range(first, end, score);
    return;
  }
  if (!filter_) return;
  // The filter's matches inside the range, passed on as runs of consecutive documents.
  uint32_t doc = filter_->doc() < first ? filter_->advance(first) : filter_->doc();
  // For the range [10, 20) with filter matches 12, 13, 14 and 17, the target gets [12, 15) and
  // then [17, 18).
  while (doc < end) {
    const uint32_t run_start = doc;
    uint32_t run_end = doc + 1;
    while ((doc = filter_->next()) == run_end && run_end < end) ++run_end;
    target_.collect_range(run_start, run_end, score);
  }
}

Result<void> HitGate::status() const {
  if (filter_) return filter_->status();
  return {};
}

}  // namespace kesa
