/*
 * Builds one scorer per segment from the scorers of the clauses that have one there, and none when
 * fewer than the required count remain. The scorer keeps every clause cursor at or past the
 * current document. find takes the smallest clause document as the candidate, counts the clauses
 * on it, and either stops there or steps those clauses forward and tries again. next and advance
 * move only the clauses at or behind the new position before calling find, and score reads only
 * the clauses sitting on the current document.
 */
#include "kesa/query/min_should_match_weight.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "kesa/query/term_level_weights.h"

namespace kesa {

namespace {

class MinShouldMatchScorer final : public Scorer {
 public:
  MinShouldMatchScorer(std::vector<std::unique_ptr<Scorer>> clauses, uint64_t required,
                       ClauseScoreMode mode, float tie_breaker)
      : clauses_(std::move(clauses)), required_(required), mode_(mode), tie_breaker_(tie_breaker) {
    // Positioning happens at construction, so doc() is valid before any next call; it is
    // NO_MORE_DOCS when no document qualifies.
    doc_ = find();
  }

  uint32_t doc() const override { return doc_; }
  uint32_t next() override {
    if (doc_ == NO_MORE_DOCS) return doc_;
    for (auto& clause : clauses_) {
      // Only clauses on doc_ need to move: find left every other clause past it, since doc_ was
      // their minimum.
      if (clause->doc() == doc_) clause->next();
    }
    return doc_ = find();
  }
  uint32_t advance(uint32_t target) override {
    // A target at or before the current document leaves the position unchanged; the cursor never
    // moves backwards.
    if (doc_ >= target) return doc_;
    for (auto& clause : clauses_) {
      if (clause->doc() < target) clause->advance(target);
    }
    return doc_ = find();
  }
  float score() override {
    float sum = 0;
    float best = 0;
    for (auto& clause : clauses_) {
      if (clause->doc() != doc_) continue;
      const float score = clause->score();
      sum += score;
      best = std::max(best, score);
    }
    if (mode_ == ClauseScoreMode::kSum) return sum;
    // For example, clause scores 2 and 5 with tie_breaker 0.3 give best 5, sum 7, and 5 + 0.3 × 2
    // = 5.6.
    return best + tie_breaker_ * (sum - best);
  }
  Result<void> status() const override {
    for (const auto& clause : clauses_) KESA_TRY(clause->status());
    return {};
  }

 private:
  // The first document at or after the clauses' positions that enough clauses share; clauses
  // on a document too few share move past it.
  uint32_t find() {
    while (true) {
      uint32_t candidate = NO_MORE_DOCS;
      for (const auto& clause : clauses_) candidate = std::min(candidate, clause->doc());
      if (candidate == NO_MORE_DOCS) return NO_MORE_DOCS;
      uint64_t on = 0;
      for (const auto& clause : clauses_) on += clause->doc() == candidate;
      // Example with required 2: clauses on 3, 3 and 7 yield 3. Clauses on 3, 5 and 7 count only 1
      // on 3, so the clause at 3 steps on and the loop repeats.
      if (on >= required_) return candidate;
      for (auto& clause : clauses_) {
        if (clause->doc() == candidate) clause->next();
      }
    }
  }

  std::vector<std::unique_ptr<Scorer>> clauses_;
  uint64_t required_;
  ClauseScoreMode mode_;
  float tie_breaker_;
  uint32_t doc_ = NO_MORE_DOCS;
};

class MinShouldMatchWeight final : public Weight {
 public:
  MinShouldMatchWeight(WeightList clauses, uint64_t required, ClauseScoreMode mode,
                       float tie_breaker)
      : clauses_(std::move(clauses)),
        required_(std::max<uint64_t>(required, 1)),
        mode_(mode),
        tie_breaker_(tie_breaker) {}

  Result<std::unique_ptr<ScorerSupplier>> scorer(const SegmentReader& segment) const override {
    std::vector<std::unique_ptr<Scorer>> scorers;
    scorers.reserve(clauses_.size());
    uint64_t cost = 0;
    for (const auto& clause : clauses_) {
      KESA_ASSIGN_OR_RETURN(std::unique_ptr<ScorerSupplier> supplier, clause->scorer(segment));
      if (!supplier) continue;
      // The cost counts every clause that has a supplier, even one whose get yields no scorer.
      cost += supplier->cost();
      if (std::unique_ptr<Scorer> scorer = supplier->get()) scorers.push_back(std::move(scorer));
    }
    // Too few clauses can match the segment to ever reach the requirement.
    if (scorers.size() < required_) return std::unique_ptr<ScorerSupplier>();
    auto scorer =
        std::make_unique<MinShouldMatchScorer>(std::move(scorers), required_, mode_, tie_breaker_);
    return std::unique_ptr<ScorerSupplier>(
        std::make_unique<ReadyScorerSupplier>(std::move(scorer), cost));
  }

 private:
  WeightList clauses_;
  uint64_t required_;
  ClauseScoreMode mode_;
  float tie_breaker_;
};

}  // namespace

std::unique_ptr<Weight> make_min_should_match_weight(WeightList clauses, uint64_t required,
                                                     ClauseScoreMode mode, float tie_breaker) {
  // An empty list, or a requirement larger than the list, short-circuits to match-none before any
  // segment is read.
  if (clauses.empty() || required > clauses.size()) return make_match_none_weight();
  return std::make_unique<MinShouldMatchWeight>(std::move(clauses), required, mode, tie_breaker);
}

}  // namespace kesa
