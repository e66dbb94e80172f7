/*
 * Turns a boolean query's clause weights into one scorer per segment. BoolWeight::scorer asks
 * every clause weight for a supplier, gives up on the segment when a required clause cannot match,
 * and hands the remaining suppliers to BoolScorerSupplier. Its get() sorts the required clauses by
 * cost, intersects them, and then layers exclusion and optional scoring around the result.
 * collect_all has two faster routes: a run-based walk for conjunctions of terms only, and a
 * windowed bulk disjunction for bools of should clauses only. Any other shape returns an empty
 * optional and declines the segment.
 */
#include "kesa/scoring/bool_weight.h"

#include <algorithm>
#include <limits>

#include "kesa/scoring/bulk_disjunction.h"
#include "kesa/scoring/conjunction.h"
#include "kesa/scoring/maxscore.h"
#include "kesa/scoring/term_conjunction.h"
#include "kesa/scoring/term_weight.h"
#include "kesa/segment/reader.h"

namespace kesa {
namespace {

using SupplierList = std::vector<std::unique_ptr<ScorerSupplier>>;

// The scorers of the suppliers, in order; the suppliers are consumed.
ScorerList take_scorers(SupplierList& suppliers) {
  ScorerList scorers;
  scorers.reserve(suppliers.size());
  for (auto& supplier : suppliers) scorers.push_back(supplier->get());
  return scorers;
}

void sort_by_cost(SupplierList& suppliers) {
  // Stable, so clauses of equal cost keep their query order, and the order in which scores are
  // summed (and so the float result) stays the same from run to run.
  std::stable_sort(suppliers.begin(), suppliers.end(),
                   [](const std::unique_ptr<ScorerSupplier>& a,
                      const std::unique_ptr<ScorerSupplier>& b) { return a->cost() < b->cost(); });
}

// The builders only pass non-empty lists, so the combinators cannot refuse them.
std::unique_ptr<Scorer> built(Result<std::unique_ptr<Scorer>> scorer) {
  // An error here turns into a scorer that matches nothing, not a failed query.
  if (!scorer.ok()) return std::make_unique<EmptyScorer>();
  return std::move(scorer).value();
}

class BoolScorerSupplier final : public ScorerSupplier {
 public:
  BoolScorerSupplier(SupplierList must, SupplierList should, SupplierList must_not,
                     SupplierList filter)
      : must_(std::move(must)),
        should_(std::move(should)),
        must_not_(std::move(must_not)),
        filter_(std::move(filter)) {
    // With any required clause, no more documents can match than its cheapest clause yields, so
    // the cost is the minimum: must costs 500 and 20 with a filter of 80 give 20. Without one, the
    // should clauses' matches may be disjoint, so their costs add up: 10 and 30 give 40.
    if (!must_.empty() || !filter_.empty()) {
      cost_ = std::numeric_limits<uint64_t>::max();
      for (const auto& supplier : must_) cost_ = std::min(cost_, supplier->cost());
      for (const auto& supplier : filter_) cost_ = std::min(cost_, supplier->cost());
    } else {
      for (const auto& supplier : should_) cost_ += supplier->cost();
    }
  }

  uint64_t cost() const override { return cost_; }

  std::unique_ptr<Scorer> get() override {
    sort_by_cost(must_);
    sort_by_cost(filter_);
    // Scores are summed must clauses first; the conjunction still leads with the cheapest
    // clause overall, so a rare filter drives a common scored term.
    std::vector<uint64_t> costs;
    // Gathered after both sorts, in the same must-then-filter order as `required` below, so
    // costs[i] is the cost of required[i].
    for (const SupplierList* clauses : {&must_, &filter_}) {
      for (const auto& supplier : *clauses) costs.push_back(supplier->cost());
    }
    ScorerList required = take_scorers(must_);
    for (auto& scorer : take_scorers(filter_)) required.push_back(std::move(scorer));
    ScorerList excluded = take_scorers(must_not_);
    ScorerList optional = take_scorers(should_);

    std::unique_ptr<Scorer> scorer;
    if (required.empty()) {
      if (optional.empty()) {
        scorer = std::make_unique<EmptyScorer>();
      } else if (optional.size() == 1) {
        scorer = std::move(optional[0]);
      } else {
        scorer = built(MaxScoreScorer::create(std::move(optional)));
      }
      if (!excluded.empty()) {
        scorer = std::make_unique<ReqExclScorer>(std::move(scorer), std::move(excluded));
      }
      return scorer;
    }
    // Two or more required scorers are intersected, and the parallel cost list lets the
    // conjunction pick its leading clause.
    scorer = required.size() == 1
                 ? std::move(required[0])
                 : built(ConjunctionScorer::create(std::move(required), costs));
    if (!excluded.empty()) {
      scorer = std::make_unique<ReqExclScorer>(std::move(scorer), std::move(excluded));
    }
    // Wrapped outermost, around the required and exclusion scorers, so here the should clauses add
    // to the scores of documents those scorers produce.
    if (!optional.empty()) {
      scorer = std::make_unique<ReqOptScorer>(std::move(scorer), std::move(optional));
    }
    return scorer;
  }

 private:
  SupplierList must_;
  SupplierList should_;
  SupplierList must_not_;
  SupplierList filter_;
  uint64_t cost_ = 0;
};

// The suppliers of the clauses that can match; a clause that cannot is left out.
Result<SupplierList> suppliers_of(const WeightList& weights, const SegmentReader& segment) {
  SupplierList suppliers;
  for (const auto& weight : weights) {
    KESA_ASSIGN_OR_RETURN(std::unique_ptr<ScorerSupplier> supplier, weight->scorer(segment));
    if (supplier) suppliers.push_back(std::move(supplier));
  }
  return suppliers;
}

}  // namespace

BoolWeight::BoolWeight(WeightList must, WeightList should, WeightList must_not, WeightList filter)
    : must_(std::move(must)),
      should_(std::move(should)),
      must_not_(std::move(must_not)),
      filter_(std::move(filter)) {}

Result<std::unique_ptr<ScorerSupplier>> BoolWeight::scorer(const SegmentReader& segment) const {
  KESA_ASSIGN_OR_RETURN(SupplierList must, suppliers_of(must_, segment));
  // A must clause with no supplier cannot match in this segment, so neither can the bool. It is
  // checked before the filter suppliers are built, which saves that work.
  if (must.size() != must_.size()) return std::unique_ptr<ScorerSupplier>();
  KESA_ASSIGN_OR_RETURN(SupplierList filter, suppliers_of(filter_, segment));
  if (filter.size() != filter_.size()) return std::unique_ptr<ScorerSupplier>();
  KESA_ASSIGN_OR_RETURN(SupplierList should, suppliers_of(should_, segment));
  // Should and must_not clauses that cannot match are simply dropped, since a missing should
  // clause adds nothing and a missing exclusion removes nothing.
  KESA_ASSIGN_OR_RETURN(SupplierList must_not, suppliers_of(must_not_, segment));
  // Nothing is left to drive matching: the bool has only must_not clauses, or all its should
  // clauses miss the segment.
  if (must.empty() && filter.empty() && should.empty()) return std::unique_ptr<ScorerSupplier>();
  return std::unique_ptr<ScorerSupplier>(std::make_unique<BoolScorerSupplier>(
      std::move(must), std::move(should), std::move(must_not), std::move(filter)));
}

namespace {

// The postings of required term clauses in the order the conjunction scorer sums their scores:
// must clauses by cost, then filter clauses by cost (stable). nullopt when a clause is not a
// term; an empty list when some term is missing from the segment (nothing can match).
Result<std::optional<std::vector<ScoredTermPostings>>> required_term_postings(
    const WeightList& must, const WeightList& filter, const SegmentReader& segment) {
  using Found = std::optional<std::vector<ScoredTermPostings>>;
  std::vector<ScoredTermPostings> all;
  for (const WeightList* clauses : {&must, &filter}) {
    std::vector<ScoredTermPostings> group;
    for (const auto& weight : *clauses) {
      const auto* term = dynamic_cast<const TermWeight*>(weight.get());
      // A single clause that is not a term disables the term-only path for the whole bool.
      if (term == nullptr) return Found();
      KESA_ASSIGN_OR_RETURN(std::optional<ScoredTermPostings> postings, term->postings(segment));
      if (!postings) return Found(std::vector<ScoredTermPostings>());
      group.push_back(std::move(*postings));
    }
    // Sorted within each group only, so must postings always come before filter postings, as in
    // the required list get() builds.
    std::stable_sort(group.begin(), group.end(), [](const ScoredTermPostings& a, const ScoredTermPostings& b) {
      return a.doc_freq < b.doc_freq;
    });
    for (ScoredTermPostings& postings : group) all.push_back(std::move(postings));
  }
  return Found(std::move(all));
}

}  // namespace

Result<std::optional<uint64_t>> BoolWeight::collect_all(const SegmentReader& segment,
                                                        SegmentCollector& collector,
                                                        uint32_t /*segment_ordinal*/) const {
  // A conjunction of terms alone: walked in runs.
  if (must_.size() + filter_.size() >= 2 && should_.empty() && must_not_.empty()) {
    KESA_ASSIGN_OR_RETURN(auto terms, required_term_postings(must_, filter_, segment));
    // Some required clause is not a term, so this route declines the segment.
    if (!terms) return std::optional<uint64_t>();
    // A required term absent from the segment means no document can match, so zero are fed and the
    // collector is never called.
    if (terms->empty()) return std::optional<uint64_t>(0);
    KESA_ASSIGN_OR_RETURN(const uint64_t fed, collect_term_conjunction(*terms, collector));
    return std::optional<uint64_t>(fed);
  }
  // The bulk disjunction only takes bools of two or more should clauses and nothing else.
  if (!must_.empty() || !filter_.empty() || !must_not_.empty() || should_.size() < 2) {
    return std::optional<uint64_t>();
  }
  KESA_ASSIGN_OR_RETURN(SupplierList should, suppliers_of(should_, segment));
  // Clauses missing from the segment were dropped, so the count is checked again, and a single
  // survivor declines.
  if (should.size() < 2) return std::optional<uint64_t>();
  BulkDisjunction bulk(take_scorers(should));
  KESA_ASSIGN_OR_RETURN(const uint64_t offered, bulk.collect(segment.doc_count(), collector));
  return std::optional<uint64_t>(offered);
}

}  // namespace kesa
