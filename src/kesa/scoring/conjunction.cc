/*
 * Builds scorers that match only documents every child matches, and scorers that pair a required
 * child with excluded or optional ones. ConjunctionClauses puts the children in cost order and
 * keeps a second list in the given order, so the cheapest child leads the skipping while scores
 * are still summed in the given order. Both conjunctions find documents by leapfrogging: the lead
 * proposes a document, each other child advances to it, and any overshoot becomes the lead's new
 * target. ReqExclScorer and TwoPhaseConjunctionScorer plug first_candidate, next_candidate,
 * candidate_at_least and confirm into TwoPhaseScorer.
 */
#include "kesa/scoring/conjunction.h"

#include <algorithm>
#include <numeric>

namespace kesa {

Result<void> first_status(const ScorerList& scorers) {
  // Children are checked in list order, and the first failure is returned unchanged.
  for (const auto& scorer : scorers) KESA_TRY(scorer->status());
  return {};
}

namespace {

// The children of a conjunction: cheapest first for finding documents, and in the order given
// for summing scores.
struct ConjunctionClauses {
  // Example: costs {5, 1, 5} give order {1, 0, 2}. stable_sort keeps equal costs in the given
  // order, so all-zero costs leave the list unchanged.
  ConjunctionClauses(ScorerList given, const std::vector<uint64_t>& costs) {
    std::vector<size_t> order(given.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return costs[a] < costs[b]; });
    // The pointers are taken before the moves below. Moving a unique_ptr does not move its scorer,
    // so they stay valid in `scorers`.
    for (const auto& scorer : given) sum_order.push_back(scorer.get());
    for (size_t i : order) scorers.push_back(std::move(given[i]));
  }
  // Float addition depends on order, so a fixed order keeps the summed bits independent of the
  // costs.
  float sum() const {
    float total = 0;
    for (Scorer* scorer : sum_order) total += scorer->score();
    return total;
  }

  ScorerList scorers;
  std::vector<Scorer*> sum_order;
};

// A conjunction holding two-phase children. Candidates are the documents on which every child
// agrees, children with an approximation moved by it and the others exactly; a candidate is
// confirmed by the two-phase children, cheapest first.
class TwoPhaseConjunctionScorer final : public TwoPhaseScorer<TwoPhaseConjunctionScorer> {
 public:
  TwoPhaseConjunctionScorer(ScorerList scorers, const std::vector<uint64_t>& costs)
      : clauses_(std::move(scorers), costs) {
    // approximate_ runs parallel to clauses_.scorers, and confirming_ keeps the same
    // cheapest-first order.
    for (const auto& scorer : clauses_.scorers) {
      approximate_.push_back(scorer->has_approximation());
      if (approximate_.back()) confirming_.push_back(scorer.get());
    }
  }

  float score() override { return clauses_.sum(); }
  Result<void> status() const override { return first_status(clauses_.scorers); }

 private:
  friend class TwoPhaseScorer<TwoPhaseConjunctionScorer>;
  // A target of 0 puts the lead on its first document, and agree then aligns the rest.
  uint32_t first_candidate() { return agree(move(0, 0)); }
  uint32_t next_candidate() {
    Scorer& lead = *clauses_.scorers[0];
    return agree(approximate_[0] ? lead.approximate_next() : lead.next());
  }
  uint32_t candidate_at_least(uint32_t target) { return agree(move(0, target)); }
  // Only children with an approximation are asked here. The others were moved exactly in agree, so
  // standing on the candidate already proves their match.
  bool confirm() {
    for (Scorer* scorer : confirming_) {
      if (!scorer->matches()) return false;
    }
    return true;
  }

  uint32_t move(size_t i, uint32_t target) {
    Scorer& scorer = *clauses_.scorers[i];
    return approximate_[i] ? scorer.approximate_advance(target) : scorer.advance(target);
  }
  // Brings every child onto the lead's document `doc`, or onto a later common one.
  uint32_t agree(uint32_t doc) {
    const size_t count = clauses_.scorers.size();
    for (;;) {
      if (doc == NO_MORE_DOCS) return doc;
      size_t i = 1;
      for (; i < count; ++i) {
        const uint32_t landed = move(i, doc);
        if (landed == doc) continue;
        if (landed == NO_MORE_DOCS) return NO_MORE_DOCS;
        doc = move(0, landed);
        break;
      }
      if (i == count) return doc;
    }
  }

  ConjunctionClauses clauses_;
  std::vector<uint8_t> approximate_;  // per child, cheapest first
  std::vector<Scorer*> confirming_;   // the two-phase children, cheapest first
};

}  // namespace

// The costs are all equal, so the stable sort keeps the given order and the first scorer leads.
Result<std::unique_ptr<Scorer>> ConjunctionScorer::create(ScorerList scorers) {
  // Equal costs: the order given leads.
  const std::vector<uint64_t> costs(scorers.size(), 0);
  return create(std::move(scorers), costs);
}

Result<std::unique_ptr<Scorer>> ConjunctionScorer::create(ScorerList scorers,
                                                          const std::vector<uint64_t>& costs) {
  if (scorers.empty()) return Error::invalid_query("conjunction needs at least one scorer");
  if (costs.size() != scorers.size()) {
    return Error::invalid_query("conjunction needs one cost per scorer");
  }
  // One child with an approximation makes the whole conjunction two-phase; otherwise the plain
  // leapfrog is used.
  const bool two_phase = std::any_of(scorers.begin(), scorers.end(),
                                     [](const auto& scorer) { return scorer->has_approximation(); });
  if (two_phase) {
    return std::unique_ptr<Scorer>(
        std::make_unique<TwoPhaseConjunctionScorer>(std::move(scorers), costs));
  }
  return std::unique_ptr<Scorer>(new ConjunctionScorer(std::move(scorers), costs));
}

ConjunctionScorer::ConjunctionScorer(ScorerList scorers, const std::vector<uint64_t>& costs) {
  ConjunctionClauses clauses(std::move(scorers), costs);
  scorers_ = std::move(clauses.scorers);
  sum_order_ = std::move(clauses.sum_order);
  // This aligns the children starting from the lead's current document, so doc_ is a common match
  // or NO_MORE_DOCS before the first call.
  position(scorers_[0]->doc());
}

// This is the same leapfrog as TwoPhaseConjunctionScorer::agree, but every child is moved exactly.
// The result is stored in doc_ on each exit.
uint32_t ConjunctionScorer::position(uint32_t doc) {
  const size_t count = scorers_.size();
  for (;;) {
    if (doc == NO_MORE_DOCS) return doc_ = NO_MORE_DOCS;
    size_t i = 1;
    for (; i < count; ++i) {
      const uint32_t landed = scorers_[i]->advance(doc);
      if (landed == doc) continue;
      if (landed == NO_MORE_DOCS) return doc_ = NO_MORE_DOCS;
      doc = scorers_[0]->advance(landed);
      break;
    }
    if (i == count) return doc_ = doc;
  }
}

uint32_t ConjunctionScorer::next() {
  // Once exhausted, the children are left alone instead of being moved again past their end.
  if (doc_ == NO_MORE_DOCS) return NO_MORE_DOCS;
  return position(scorers_[0]->next());
}

uint32_t ConjunctionScorer::advance(uint32_t target) {
  if (doc_ == NO_MORE_DOCS) return NO_MORE_DOCS;
  // A target at or below the current document leaves every child where it is.
  if (doc_ >= target) return doc_;
  return position(scorers_[0]->advance(target));
}

float ConjunctionScorer::score() {
  float sum = 0;
  for (Scorer* scorer : sum_order_) sum += scorer->score();
  return sum;
}

// stable_partition puts the excluded scorers without an approximation first and keeps their
// relative order; confirm relies on that split.
ReqExclScorer::ReqExclScorer(std::unique_ptr<Scorer> required, ScorerList excluded)
    : required_(std::move(required)), excluded_(std::move(excluded)) {
  std::stable_partition(excluded_.begin(), excluded_.end(),
                        [](const auto& scorer) { return !scorer->has_approximation(); });
  costly_ = required_->has_approximation() ||
            std::any_of(excluded_.begin(), excluded_.end(),
                        [](const auto& scorer) { return scorer->has_approximation(); });
}

// The cheap exclusions come first, so a document they reject never pays for the required scorer's
// costly matches().
bool ReqExclScorer::confirm() {
  // The cheap exclusions first, then the required scorer's own test, then the costly
  // exclusions, each asked about this document only.
  const uint32_t doc = candidate();
  auto at = excluded_.begin();
  for (; at != excluded_.end() && !(*at)->has_approximation(); ++at) {
    // Candidates arrive in increasing order, so advancing an excluded scorer only forward is
    // enough. Landing exactly on doc means it matches, and the candidate is rejected.
    if ((*at)->advance(doc) == doc) return false;
  }
  if (!required_->matches()) return false;
  for (; at != excluded_.end(); ++at) {
    if (matches_doc(**at, doc)) return false;
  }
  return true;
}

// The required scorer's error wins over any excluded scorer's error.
Result<void> ReqExclScorer::status() const {
  KESA_TRY(required_->status());
  return first_status(excluded_);
}

float ReqOptScorer::score() {
  const uint32_t doc = required_->doc();
  float sum = required_->score();
  // An optional scorer adds its score only when matches_doc reports it on the required document.
  // Otherwise it contributes nothing.
  for (const auto& scorer : optional_) {
    if (matches_doc(*scorer, doc)) sum += scorer->score();
  }
  return sum;
}

Result<void> ReqOptScorer::status() const {
  KESA_TRY(required_->status());
  return first_status(optional_);
}

}  // namespace kesa
