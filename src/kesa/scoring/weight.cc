/*
 * Holds the default behaviours of collectors and weights: range collection in fixed batches,
 * recursive JSON rendering of explanations, and an explanation built by running the segment's
 * scorer up to one document.
 */
#include "kesa/scoring/weight.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace kesa {

void SegmentCollector::collect_range(uint32_t first, uint32_t end, float score) {
  constexpr uint32_t kRun = 128;
  uint32_t docs[kRun];
  float scores[kRun];
  std::fill(scores, scores + kRun, score);
  while (first < end) {
    // Runs hold at most 128 documents, so [0, 300) goes out as 128, 128 and 44. The score array is
    // filled once because every run shares it.
    const uint32_t n = std::min(kRun, end - first);
    std::iota(docs, docs + n, first);
    collect_batch(docs, scores, n);
    first += n;
  }
}

Value explanation_to_json(const Explanation& explanation) {
  Array details;
  details.reserve(explanation.details.size());
  for (const Explanation& detail : explanation.details) details.push_back(explanation_to_json(detail));
  Object object;
  object.insert_or_assign("description", Value(explanation.description));
  object.insert_or_assign("details", Value(std::move(details)));
  object.insert_or_assign("value", std::isfinite(explanation.value)
                                       ? Value(static_cast<double>(explanation.value))
                                       : Value());
  return Value(std::move(object));
}

Explanation Weight::explain(const SegmentReader& segment, uint32_t doc) const {
  Explanation explanation;
  auto supplier = scorer(segment);
  // A failed or empty supplier yields a zero-valued explanation instead of an error.
  if (!supplier.ok() || !*supplier) {
    explanation.description = "no matching docs in segment";
    return explanation;
  }
  std::unique_ptr<Scorer> scorer = (*supplier)->get();
  // A scorer already past doc stays where it is, so this comparison also rejects documents before
  // its first match.
  if (scorer->advance(doc) == doc) {
    explanation.value = scorer->score();
    explanation.description = "score(doc=" + std::to_string(doc) + ")";
  } else {
    explanation.description = "doc " + std::to_string(doc) + " not matched";
  }
  return explanation;
}

}  // namespace kesa
