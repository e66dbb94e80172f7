// TopScoreCollector: the best k hits by score, in a BoundedHeap whose root (the entry displaced
// first) is the lowest score and, among equal lowest scores, the lowest document number. An equal
// score never displaces a held hit. offer() does not allocate once the heap is full. One owner;
// not thread-safe.
//
// TopScoreSegmentCollector feeds one segment's (doc, score) pairs into such a heap and counts them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kesa/scoring/bounded_heap.h"
#include "kesa/scoring/hit.h"
#include "kesa/scoring/weight.h"

namespace kesa {

class TopScoreCollector {
 public:
  explicit TopScoreCollector(uint64_t capacity) : heap_(capacity, RanksBelow()) {}

  uint64_t capacity() const { return heap_.capacity(); }
  size_t size() const { return heap_.size(); }
  // Holds k entries (never true for k = 0, which keeps nothing and has no threshold).
  bool is_full() const { return heap_.is_full(); }
  // The root's score: the score a new hit must exceed once the heap is full. Requires size() > 0.
  float min_score() const { return heap_.last().score; }

  void offer(const ScoredHit& hit);
  // Offers every entry of `other`, best first. Merging the segments' collectors into a fresh
  // one in segment order gives the merged top k; offering in rank order (rather than heap
  // storage order) makes the hits kept among ties at the boundary the earliest segment's lowest
  // documents, independent of heap layout, so pages stay consistent as `from` grows.
  void merge_from(TopScoreCollector&& other);

  // The entries in heap storage order.
  std::span<const ScoredHit> entries() const { return heap_.entries(); }
  // The final order: score descending, then document number ascending (stable).
  std::vector<ScoredHit> into_sorted() &&;

 private:
  // Heap order: a ranks below b (is displaced earlier).
  struct RanksBelow {
    bool operator()(const ScoredHit& a, const ScoredHit& b) const {
      if (score_less(a.score, b.score)) return true;
      if (score_less(b.score, a.score)) return false;
      return a.doc < b.doc;
    }
  };

  BoundedHeap<ScoredHit, RanksBelow> heap_;
};

// How many documents a segment counts before score pruning may start: never for an exact total;
// 0 when totals are off; n + 1 for a total tracked up to n, so that pruning begins only once the
// total is known to exceed n and the reported relation ("gte") is then certain.
inline constexpr uint64_t kNeverPrune = UINT64_MAX;
inline uint64_t prune_after_tracked_limit(uint64_t limit) {
  return limit == UINT64_MAX ? kNeverPrune : limit + 1;
}

// Feeds one segment into a TopScoreCollector and counts every document it receives. Borrows the
// heap and the segment; one per segment task.
class TopScoreSegmentCollector final : public SegmentCollector {
 public:
  TopScoreSegmentCollector(TopScoreCollector& heap, const SegmentReader* segment,
                           uint64_t prune_after = kNeverPrune)
      : heap_(&heap), segment_(segment), prune_after_(prune_after) {}

  void collect(uint32_t doc, float score) override {
    ++count_;
    heap_->offer(ScoredHit{segment_, doc, score});
  }

  uint64_t count() const { return count_; }
  // Whether the request's total-hits policy lets the scorer skip documents by now.
  bool pruning_allowed() const { return count_ >= prune_after_; }
  // The score at or below which documents cannot enter the heap, when pruning is allowed and the
  // heap is full; nullopt otherwise (every document must still be produced and counted).
  std::optional<float> competitive_score() const {
    if (!pruning_allowed() || !heap_->is_full()) return std::nullopt;
    return heap_->min_score();
  }
  float min_competitive_score() const override { return competitive_score().value_or(0.0f); }
  void note_pruned() override { pruned_ = true; }
  // Whether a scorer passed over matching documents, so count() is only a lower bound.
  bool pruned() const { return pruned_; }

 private:
  TopScoreCollector* heap_;
  const SegmentReader* segment_;
  uint64_t prune_after_;
  uint64_t count_ = 0;
  bool pruned_ = false;
};

// Hands every (doc, score) of a segment to several collectors, so that hits and aggregations can
// be collected in one pass. Borrows the targets.
class FanOutCollector final : public SegmentCollector {
 public:
  explicit FanOutCollector(std::vector<SegmentCollector*> targets) : targets_(std::move(targets)) {}
  void collect(uint32_t doc, float score) override {
    for (SegmentCollector* target : targets_) target->collect(doc, score);
  }
  void collect_batch(const uint32_t* docs, const float* scores, size_t n) override {
    for (SegmentCollector* target : targets_) target->collect_batch(docs, scores, n);
  }
  void collect_range(uint32_t first, uint32_t end, float score) override {
    for (SegmentCollector* target : targets_) target->collect_range(first, end, score);
  }

 private:
  std::vector<SegmentCollector*> targets_;
};

}  // namespace kesa
