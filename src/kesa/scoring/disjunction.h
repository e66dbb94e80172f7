// DisjunctionScorer: the union of its scorers' documents through a binary min-heap keyed by each
// scorer's current document; the score of a document is the sum of the scores of the scorers on
// it, added in 64 bits (the order of the heap changes with the way the scorer got to the
// document; see maxscore.h). Used where no bounds are known (prefix expansion). Owns its scorers; the heap and the list
// of scorers on the current document are sized once, so iterating allocates nothing. One thread.
#pragma once

#include <memory>
#include <vector>

#include "kesa/scoring/conjunction.h"

namespace kesa {

class DisjunctionScorer final : public Scorer {
 public:
  // InvalidQuery "disjunction needs at least one scorer" for an empty list.
  static Result<std::unique_ptr<Scorer>> create(ScorerList scorers);

  uint32_t doc() const override { return doc_; }
  uint32_t next() override;
  uint32_t advance(uint32_t target) override;
  float score() override { return score_; }
  Result<void> status() const override { return first_status(owned_); }

 private:
  struct Entry {
    uint32_t doc;
    Scorer* scorer;
  };

  explicit DisjunctionScorer(ScorerList scorers);
  void push(Entry entry);
  Entry pop();
  // Pops the scorers on the smallest document into top_ and sums their scores.
  uint32_t settle();

  ScorerList owned_;
  std::vector<Entry> heap_;
  std::vector<Scorer*> top_;  // the scorers on the current document, out of the heap
  uint32_t doc_ = NO_MORE_DOCS;
  float score_ = 0;
};

}  // namespace kesa
