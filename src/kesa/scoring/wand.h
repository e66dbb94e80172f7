// WandScorer: the disjunction of should clauses with score-threshold pruning. Clauses are sorted
// by their max_score; once a threshold is set, the leading clauses whose summed bounds stay below
// it are non-essential: candidates come only from the essential ones, and the non-essential ones
// are consulted (bounded by block_max_score first) only to complete a candidate. A document whose
// summed score is not above 0 is never produced. Owns its scorers, allocates nothing while
// iterating, belongs to one thread.
#pragma once

#include <memory>
#include <vector>

#include "kesa/scoring/conjunction.h"

namespace kesa {

class WandScorer final : public Scorer {
 public:
  // InvalidQuery "WAND needs at least one scorer" for an empty list.
  static Result<std::unique_ptr<Scorer>> create(ScorerList scorers);

  uint32_t doc() const override { return doc_; }
  uint32_t next() override;
  uint32_t advance(uint32_t target) override;
  float score() override { return score_; }
  // The sum of every clause's max_score.
  float max_score() const override { return total_max_score_; }
  float block_max_score(uint32_t /*target*/) override { return total_max_score_; }
  void set_min_competitive_score(float threshold) override;
  bool pruned() const override { return pruned_; }
  Result<void> status() const override { return first_status(owned_); }

 private:
  explicit WandScorer(ScorerList scorers);
  // Finds the next accepted document from the recorded ones.
  uint32_t find_next();
  uint32_t exhaust();

  ScorerList owned_;                  // every scorer, exhausted ones included, for status()
  std::vector<Scorer*> scorers_;      // the live ones by max_score ascending
  std::vector<uint32_t> docs_;        // each live scorer's recorded document
  std::vector<float> cum_;            // prefix sums of their max_score
  float total_max_score_ = 0;
  float threshold_ = 0;
  size_t non_essential_ = 0;
  uint32_t doc_ = 0;
  float score_ = 0;
  bool pruned_ = false;
};

}  // namespace kesa
