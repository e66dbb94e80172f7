#include "kesa/scoring/bulk_disjunction.h"

#include <algorithm>
#include <bit>

namespace kesa {

BulkDisjunction::BulkDisjunction(ScorerList scorers) : clauses_(std::move(scorers)) {}

float BulkDisjunction::threshold_of(const SegmentCollector& collector) const {
  const float threshold = collector.min_competitive_score();
  return threshold > 0 ? threshold : 0;
}

Result<uint64_t> BulkDisjunction::collect(uint32_t doc_count, SegmentCollector& collector) {
  std::vector<Scorer*>& scorers = clauses_.scorers;
  std::vector<uint32_t>& docs = clauses_.docs;
  const std::vector<float>& max_scores = clauses_.max_scores;
  const std::vector<float>& cumulative = clauses_.cumulative;
  const size_t count = scorers.size();
  uint64_t offered = 0;
  uint32_t base = NO_MORE_DOCS;
  for (const uint32_t doc : docs) base = std::min(base, doc);

  while (base != NO_MORE_DOCS && base < doc_count) {
    // A collector that wants no document before a later one moves the window there (the
    // clauses advance to it below).
    if (const uint32_t wanted = collector.competitive_doc(base); wanted != base) {
      base = wanted;
      continue;
    }
    const uint32_t end = static_cast<uint32_t>(
        std::min<uint64_t>(uint64_t{base} + kWindowSize, doc_count));
    float threshold = threshold_of(collector);
    size_t k = 0;
    if (threshold > 0) {
      // Bounded by max_score, nothing left in the segment can beat the threshold.
      if (cumulative.back() < threshold) {
        pruned_ = true;
        break;
      }
      // A clause's bound must hold for the whole window, not only for the block at its start.
      float bound_sum = 0;
      while (k < count) {
        const float bound =
            docs[k] == NO_MORE_DOCS
                ? 0.0f
                : std::min(scorers[k]->window_max_score(base, end), max_scores[k]);
        if (!(bound_sum + bound < threshold)) break;
        bound_sum += bound;
        ++k;
      }
    }
    // Documents that only non-essential clauses match in this window are never visited.
    for (size_t i = 0; i < k; ++i) {
      if (docs[i] < end) pruned_ = true;
    }
    for (size_t i = k; i < count; ++i) {
      if (docs[i] < base) docs[i] = scorers[i]->advance(base);
    }
    uint32_t first = NO_MORE_DOCS;
    for (size_t i = k; i < count; ++i) first = std::min(first, docs[i]);
    if (first >= end) {
      if (k == 0) {
        base = first;
        continue;
      }
      // No document of this window can beat the threshold. Only this window is proven, so the
      // next one starts at its end rather than at the next essential document.
      bool live = first != NO_MORE_DOCS;
      for (size_t i = 0; i < k; ++i) {
        if (docs[i] != NO_MORE_DOCS) live = true;
      }
      if (!live) break;
      base = end;
      continue;
    }

    if (count - k == 1) {
      Scorer* scorer = scorers[k];
      uint32_t doc = docs[k];
      while (doc < end) {
        double sum = scorer->score();
        // Compared in 32 bits, as the collector compares the score it will be given.
        if (threshold > 0 &&
            static_cast<float>(k > 0 ? cumulative[k - 1] + sum : sum) < threshold) {
          pruned_ = true;
        } else {
          sum = clauses_.complete(k, doc, sum);
          collector.collect(doc, static_cast<float>(sum));
          ++offered;
          const float raised = threshold_of(collector);
          if (raised > threshold) threshold = raised;
        }
        doc = scorer->next();
      }
      docs[k] = doc;
    } else {
      for (size_t i = k; i < count; ++i) {
        Scorer* scorer = scorers[i];
        uint32_t doc = docs[i];
        while (doc < end) {
          const uint32_t slot = doc - base;
          // Only a corrupt list goes backwards; it must not index outside the window.
          if (slot >= kWindowSize) {
            doc = NO_MORE_DOCS;
            break;
          }
          scores_[slot] += scorer->score();
          touched_[slot >> 6] |= uint64_t{1} << (slot & 63);
          doc = scorer->next();
        }
        docs[i] = doc;
      }
      for (size_t word = 0; word < touched_.size(); ++word) {
        uint64_t bits = touched_[word];
        touched_[word] = 0;
        while (bits != 0) {
          const uint32_t slot = static_cast<uint32_t>(word * 64 + std::countr_zero(bits));
          bits &= bits - 1;
          const uint32_t doc = base + slot;
          double sum = scores_[slot];
          scores_[slot] = 0;
          bool offer;
          if (threshold == 0) {
            offer = true;
          } else if (k > 0) {
            offer = !(static_cast<float>(sum + cumulative[k - 1]) < threshold);
          } else {
            offer = static_cast<float>(sum) >= threshold;
          }
          if (!offer) {
            pruned_ = true;
            continue;
          }
          sum = clauses_.complete(k, doc, sum);
          collector.collect(doc, static_cast<float>(sum));
          ++offered;
        }
      }
    }
    base = end;
  }
  if (pruned_) collector.note_pruned();
  KESA_TRY(first_status(clauses_.owned));
  return offered;
}

}  // namespace kesa
