#include "kesa/scoring/bulk_disjunction.h"

#include <algorithm>
#include <bit>

namespace kesa {

BulkDisjunction::BulkDisjunction(ScorerList scorers) : owned_(std::move(scorers)) {
  for (const auto& scorer : owned_) {
    if (scorer->doc() != NO_MORE_DOCS) scorers_.push_back(scorer.get());
  }
  std::stable_sort(scorers_.begin(), scorers_.end(), [](const Scorer* a, const Scorer* b) {
    return a->max_score() < b->max_score();
  });
  float sum = 0;
  for (Scorer* scorer : scorers_) {
    docs_.push_back(scorer->doc());
    max_scores_.push_back(scorer->max_score());
    sum += scorer->max_score();
    cum_.push_back(sum);
  }
}

float BulkDisjunction::threshold_of(const SegmentCollector& collector) const {
  const float threshold = collector.min_competitive_score();
  return threshold > 0 ? threshold : 0;
}

float BulkDisjunction::complete(size_t k, uint32_t doc, float sum) {
  for (size_t i = 0; i < k; ++i) {
    if (docs_[i] < doc) docs_[i] = scorers_[i]->advance(doc);
    if (docs_[i] == doc) sum += scorers_[i]->score();
  }
  return sum;
}

Result<uint64_t> BulkDisjunction::collect(uint32_t doc_count, SegmentCollector& collector) {
  const size_t count = scorers_.size();
  uint64_t offered = 0;
  uint32_t base = NO_MORE_DOCS;
  for (const uint32_t doc : docs_) base = std::min(base, doc);

  while (base != NO_MORE_DOCS && base < doc_count) {
    const uint32_t end = static_cast<uint32_t>(
        std::min<uint64_t>(uint64_t{base} + kWindowSize, doc_count));
    float threshold = threshold_of(collector);
    size_t k = 0;
    if (threshold > 0) {
      // Bounded by max_score, nothing left in the segment can beat the threshold.
      if (cum_.back() < threshold) {
        pruned_ = true;
        break;
      }
      // A clause's bound must hold for the whole window, not only for the block at its start.
      float bound_sum = 0;
      while (k < count) {
        const float bound =
            docs_[k] == NO_MORE_DOCS
                ? 0.0f
                : std::min(scorers_[k]->window_max_score(base, end), max_scores_[k]);
        if (!(bound_sum + bound < threshold)) break;
        bound_sum += bound;
        ++k;
      }
    }
    // Documents that only non-essential clauses match in this window are never visited.
    for (size_t i = 0; i < k; ++i) {
      if (docs_[i] < end) pruned_ = true;
    }
    for (size_t i = k; i < count; ++i) {
      if (docs_[i] < base) docs_[i] = scorers_[i]->advance(base);
    }
    uint32_t first = NO_MORE_DOCS;
    for (size_t i = k; i < count; ++i) first = std::min(first, docs_[i]);
    if (first >= end) {
      if (k == 0) {
        base = first;
        continue;
      }
      // No document of this window can beat the threshold. Only this window is proven, so the
      // next one starts at its end rather than at the next essential document.
      bool live = first != NO_MORE_DOCS;
      for (size_t i = 0; i < k; ++i) {
        if (docs_[i] != NO_MORE_DOCS) live = true;
      }
      if (!live) break;
      base = end;
      continue;
    }

    if (count - k == 1) {
      Scorer* scorer = scorers_[k];
      uint32_t doc = docs_[k];
      while (doc < end) {
        float sum = scorer->score();
        if (threshold > 0 && (k > 0 ? cum_[k - 1] + sum : sum) < threshold) {
          pruned_ = true;
        } else {
          sum = complete(k, doc, sum);
          collector.collect(doc, sum);
          ++offered;
          const float raised = threshold_of(collector);
          if (raised > threshold) threshold = raised;
        }
        doc = scorer->next();
      }
      docs_[k] = doc;
    } else {
      for (size_t i = k; i < count; ++i) {
        Scorer* scorer = scorers_[i];
        uint32_t doc = docs_[i];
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
        docs_[i] = doc;
      }
      for (size_t word = 0; word < touched_.size(); ++word) {
        uint64_t bits = touched_[word];
        touched_[word] = 0;
        while (bits != 0) {
          const uint32_t slot = static_cast<uint32_t>(word * 64 + std::countr_zero(bits));
          bits &= bits - 1;
          const uint32_t doc = base + slot;
          float sum = scores_[slot];
          scores_[slot] = 0;
          bool offer;
          if (threshold == 0) {
            offer = true;
          } else if (k > 0) {
            offer = !(sum + cum_[k - 1] < threshold);
          } else {
            offer = sum >= threshold;
          }
          if (!offer) {
            pruned_ = true;
            continue;
          }
          sum = complete(k, doc, sum);
          collector.collect(doc, sum);
          ++offered;
        }
      }
    }
    base = end;
  }
  if (pruned_) collector.note_pruned();
  KESA_TRY(first_status(owned_));
  return offered;
}

}  // namespace kesa
