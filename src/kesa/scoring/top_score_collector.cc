#include "kesa/scoring/top_score_collector.h"

#include <algorithm>
#include <utility>

namespace kesa {

void TopScoreCollector::offer(const ScoredHit& hit) {
  if (heap_.has_room()) {
    heap_.push(hit);
    return;
  }
  if (heap_.capacity() == 0) return;
  if (!score_less(heap_.last().score, hit.score)) return;
  heap_.replace_last([&](ScoredHit& last) { last = hit; });
}

void TopScoreCollector::merge_from(TopScoreCollector&& other) {
  for (const ScoredHit& hit : std::move(other).into_sorted()) offer(hit);
}

std::vector<ScoredHit> TopScoreCollector::into_sorted() && {
  std::vector<ScoredHit> hits = std::move(heap_).take();
  const auto before = [](const ScoredHit& a, const ScoredHit& b) {
    if (score_less(b.score, a.score)) return true;
    if (score_less(a.score, b.score)) return false;
    return a.doc < b.doc;
  };
  // A page of hits is sorted by insertion, which is stable like stable_sort but needs no
  // buffer: this runs once per segment and query.
  constexpr size_t kInsertionSortMax = 64;
  if (hits.size() > kInsertionSortMax) {
    std::stable_sort(hits.begin(), hits.end(), before);
    return hits;
  }
  for (size_t i = 1; i < hits.size(); ++i) {
    const ScoredHit hit = hits[i];
    size_t j = i;
    for (; j > 0 && before(hit, hits[j - 1]); --j) hits[j] = hits[j - 1];
    hits[j] = hit;
  }
  return hits;
}

}  // namespace kesa
