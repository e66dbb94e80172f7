#include "kesa/scoring/top_score_collector.h"

#include <algorithm>
#include <utility>

namespace kesa {
namespace {

// Heap order: a ranks below b (is displaced earlier).
bool ranks_below(const ScoredHit& a, const ScoredHit& b) {
  if (score_less(a.score, b.score)) return true;
  if (score_less(b.score, a.score)) return false;
  return a.doc < b.doc;
}

}  // namespace

TopScoreCollector::TopScoreCollector(uint64_t capacity) : capacity_(capacity) {
  heap_.reserve(initial_heap_reserve(capacity));
}

void TopScoreCollector::offer(const ScoredHit& hit) {
  if (heap_.size() < capacity_) {
    heap_.push_back(hit);
    sift_up(heap_.size() - 1);
    return;
  }
  if (capacity_ == 0) return;
  if (!score_less(heap_.front().score, hit.score)) return;
  heap_.front() = hit;
  sift_down(0);
}

void TopScoreCollector::merge_from(TopScoreCollector&& other) {
  for (const ScoredHit& hit : std::move(other).into_sorted()) offer(hit);
}

std::vector<ScoredHit> TopScoreCollector::into_sorted() && {
  std::vector<ScoredHit> hits = std::move(heap_);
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

void TopScoreCollector::sift_up(size_t i) {
  while (i > 0) {
    const size_t parent = (i - 1) / 2;
    if (!ranks_below(heap_[i], heap_[parent])) break;
    std::swap(heap_[i], heap_[parent]);
    i = parent;
  }
}

void TopScoreCollector::sift_down(size_t i) {
  const size_t n = heap_.size();
  while (true) {
    const size_t left = 2 * i + 1;
    if (left >= n) break;
    size_t lowest = left;
    if (left + 1 < n && ranks_below(heap_[left + 1], heap_[left])) lowest = left + 1;
    if (!ranks_below(heap_[lowest], heap_[i])) break;
    std::swap(heap_[i], heap_[lowest]);
    i = lowest;
  }
}

}  // namespace kesa
