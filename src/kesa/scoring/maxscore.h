// MaxScore: the disjunction of should clauses with score-threshold pruning. The clauses are
// ordered by their max_score; once a threshold is known, the leading clauses whose summed bounds
// stay below it are non-essential: candidates come only from the essential clauses, and the
// non-essential ones are consulted only to complete a candidate's score.
//
// MaxScoreClauses holds that ordering, shared by MaxScoreScorer (one document at a time) and
// BulkDisjunction (a window of documents at a time). MaxScoreScorer never produces a document
// whose summed score is not above 0. Both own their scorers, allocate nothing while iterating
// and belong to one thread.
//
// A document's score is the sum of its clauses' scores, added in 64 bits and rounded to 32 bits
// once: which clauses are essential changes with the threshold, and so does the order in which
// the scores are added, but the sum of 32-bit scores in 64 bits does not depend on that order
// (short of a range of magnitudes beyond 2^29), so a document scores the same whether it was
// found with pruning or without, and its explanation gives that same score.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kesa/scoring/conjunction.h"

namespace kesa {

struct MaxScoreClauses {
  // Keeps the scorers that are not exhausted, ordered by max_score ascending (stable).
  explicit MaxScoreClauses(ScorerList scorers);

  size_t size() const { return scorers.size(); }
  // Moves the non-essential clauses [0, k) to `doc` and adds the scores of those on it to `sum`.
  double complete(size_t k, uint32_t doc, double sum) {
    for (size_t i = 0; i < k; ++i) {
      if (docs[i] < doc) docs[i] = scorers[i]->advance(doc);
      if (docs[i] == doc) sum += scorers[i]->score();
    }
    return sum;
  }

  ScorerList owned;               // every scorer, exhausted ones included, for status()
  std::vector<Scorer*> scorers;   // the live ones by max_score ascending
  std::vector<uint32_t> docs;     // each live scorer's recorded document
  std::vector<float> max_scores;  // each live scorer's max_score
  std::vector<float> cumulative;  // prefix sums of max_scores
};

class MaxScoreScorer final : public Scorer {
 public:
  // InvalidQuery "MaxScore needs at least one scorer" for an empty list.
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
  Result<void> status() const override { return first_status(clauses_.owned); }

 private:
  explicit MaxScoreScorer(ScorerList scorers);
  // Finds the next accepted document from the recorded ones.
  uint32_t find_next();
  uint32_t exhaust();

  MaxScoreClauses clauses_;
  float total_max_score_ = 0;
  float threshold_ = 0;
  size_t non_essential_ = 0;
  uint32_t doc_ = 0;
  float score_ = 0;
  bool pruned_ = false;
};

}  // namespace kesa
