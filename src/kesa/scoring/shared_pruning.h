// SharedPruning: what the segment tasks of one top-k search by score tell each other while they
// run, possibly in parallel. It holds the count that opens pruning (a request that tracks its
// total up to n may prune once more than n documents were counted anywhere) and the best known
// threshold: the segment that published it holds k hits scoring at least it.
//
// Ties between segments go to the earlier segment (the merge offers segments in order and an
// equal score never displaces a held hit). So a threshold published by a later segment only
// rules out scores below it for an earlier one, while one published by the segment itself or an
// earlier segment rules out scores equal to it as well. threshold_for() applies that rule, which
// makes parallel pruning keep the same tied documents as a sequential run.
#pragma once

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "kesa/scoring/top_score_collector.h"

namespace kesa {

class SharedPruning {
 public:
  explicit SharedPruning(uint64_t prune_after)
      : prune_after_(prune_after), open_(prune_after == 0) {}

  bool never() const { return prune_after_ == kNeverPrune; }
  uint64_t prune_after() const { return prune_after_; }
  bool open() const { return open_.load(std::memory_order_relaxed); }
  void add_counted(uint64_t n) {
    if (never() || open()) return;
    const uint64_t before = counted_.fetch_add(n, std::memory_order_relaxed);
    if (before + n >= prune_after_) open_.store(true, std::memory_order_relaxed);
  }

  // The best published threshold (0 before any).
  float threshold() const { return score_of(published_.load(std::memory_order_relaxed)); }

  // The score a document of segment `ordinal` must exceed to be wanted, by the rule above: the
  // threshold itself, or for a threshold a later segment published the largest float below it.
  float threshold_for(uint32_t ordinal) const {
    const uint64_t word = published_.load(std::memory_order_relaxed);
    const float score = score_of(word);
    if (score <= 0 || publisher_of(word) <= ordinal) return score;
    return std::nextafter(score, -std::numeric_limits<float>::infinity());
  }

  // Segment `ordinal` holds k hits scoring at least `score`.
  void raise(float score, uint32_t ordinal) {
    uint64_t current = published_.load(std::memory_order_relaxed);
    const uint64_t word = pack(score, ordinal);
    while (score > score_of(current) &&
           !published_.compare_exchange_weak(current, word, std::memory_order_relaxed)) {
    }
  }

 private:
  // The threshold and its publisher in one word, so that readers always see a matching pair.
  static uint64_t pack(float score, uint32_t ordinal) {
    return uint64_t{std::bit_cast<uint32_t>(score)} << 32 | ordinal;
  }
  static float score_of(uint64_t word) {
    return std::bit_cast<float>(static_cast<uint32_t>(word >> 32));
  }
  static uint32_t publisher_of(uint64_t word) { return static_cast<uint32_t>(word); }

  const uint64_t prune_after_;
  std::atomic<uint64_t> counted_{0};
  std::atomic<bool> open_;
  std::atomic<uint64_t> published_{0};  // 0.0f published by segment 0: no threshold yet
};

}  // namespace kesa
