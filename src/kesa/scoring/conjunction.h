// Iterators that combine the scorers of boolean clauses. Each owns its child scorers, delivers
// documents in increasing order, allocates nothing while iterating and belongs to one thread.
// Their bounds are unknown and they ignore score thresholds; status() reports the first error of
// any child.
//
// ConjunctionScorer: the documents every child matches, led by the cheapest child (so the
// rarest list drives the skipping, whether it is a scored clause or a filter); the score is the
// sum of all children's in the order given. With children that have an approximation (see
// Scorer::matches) it is itself two-phase: every child agrees on a candidate first, and the
// costly tests run last, cheapest child first.
// ReqExclScorer: the required scorer's documents that no excluded scorer matches; the excluded
// scorers are asked only about the required scorer's documents, costly ones last.
// ReqOptScorer: the required scorer's documents, scored with the optional scorers that match
// them added.
// EmptyScorer: matches nothing.
#pragma once

#include <memory>
#include <vector>

#include "kesa/scoring/two_phase.h"
#include "kesa/scoring/weight.h"

namespace kesa {

using ScorerList = std::vector<std::unique_ptr<Scorer>>;

// The first error reported by any of the scorers.
Result<void> first_status(const ScorerList& scorers);

class ConjunctionScorer final : public Scorer {
 public:
  // InvalidQuery "conjunction needs at least one scorer" for an empty list.
  static Result<std::unique_ptr<Scorer>> create(ScorerList scorers);
  // The same with each scorer's estimated cost: the documents are found cheapest first, the
  // scores still summed in the order given (so the bits do not depend on the costs).
  static Result<std::unique_ptr<Scorer>> create(ScorerList scorers,
                                                const std::vector<uint64_t>& costs);

  uint32_t doc() const override { return doc_; }
  uint32_t next() override;
  uint32_t advance(uint32_t target) override;
  float score() override;
  Result<void> status() const override { return first_status(scorers_); }

 private:
  ConjunctionScorer(ScorerList scorers, const std::vector<uint64_t>& costs);
  // Brings every scorer onto the lead's document `doc`, or onto a later common one.
  uint32_t position(uint32_t doc);

  ScorerList scorers_;              // cheapest first
  std::vector<Scorer*> sum_order_;  // as given
  uint32_t doc_ = 0;
};

class ReqExclScorer final : public TwoPhaseScorer<ReqExclScorer> {
 public:
  ReqExclScorer(std::unique_ptr<Scorer> required, ScorerList excluded);

  float score() override { return required_->score(); }
  // Two-phase when the required scorer or an excluded one is.
  bool has_approximation() const override { return costly_; }
  Result<void> status() const override;

 private:
  friend class TwoPhaseScorer<ReqExclScorer>;
  uint32_t first_candidate() { return required_->approximate_advance(0); }
  uint32_t next_candidate() { return required_->approximate_next(); }
  uint32_t candidate_at_least(uint32_t target) { return required_->approximate_advance(target); }
  bool confirm();

  std::unique_ptr<Scorer> required_;
  ScorerList excluded_;  // those without an approximation first
  bool costly_ = false;
};

class ReqOptScorer final : public Scorer {
 public:
  ReqOptScorer(std::unique_ptr<Scorer> required, ScorerList optional)
      : required_(std::move(required)), optional_(std::move(optional)) {}

  uint32_t doc() const override { return required_->doc(); }
  uint32_t next() override { return required_->next(); }
  uint32_t advance(uint32_t target) override { return required_->advance(target); }
  float score() override;
  Result<void> status() const override;
  // The optional scorers never decide a match: the required scorer's two phases are its own.
  bool has_approximation() const override { return required_->has_approximation(); }
  uint32_t approximate_next() override { return required_->approximate_next(); }
  uint32_t approximate_advance(uint32_t target) override {
    return required_->approximate_advance(target);
  }
  bool matches() override { return required_->matches(); }

 private:
  std::unique_ptr<Scorer> required_;
  ScorerList optional_;
};

class EmptyScorer final : public Scorer {
 public:
  uint32_t doc() const override { return NO_MORE_DOCS; }
  uint32_t next() override { return NO_MORE_DOCS; }
  uint32_t advance(uint32_t /*target*/) override { return NO_MORE_DOCS; }
  float score() override { return 0; }
};

}  // namespace kesa
