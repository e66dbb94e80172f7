#include "kesa/query/nested_weight.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "kesa/scoring/hit.h"
#include "kesa/segment/nested_docs.h"
#include "kesa/segment/reader.h"

namespace kesa {

namespace {

// One matching parent: its best child's score and document, and how many children matched.
struct ParentMatch {
  uint32_t parent = 0;
  float score = 0;
  uint32_t best_child = 0;
  uint32_t matching_children = 0;
};

// Runs the inner query over the segment and folds its child matches into their parents, in
// increasing parent order. Children follow their parent, so the matches of one parent arrive
// together and the parent's run of children is found once.
Result<std::vector<ParentMatch>> match_parents(Scorer& inner, const SegmentReader& segment) {
  std::vector<ParentMatch> parents;
  uint32_t run_end = 0;  // the current parent's children are the documents before run_end
  bool in_run = false;   // false while the documents before run_end belong to no parent
  for (uint32_t doc = inner.doc(); doc != NO_MORE_DOCS; doc = inner.next()) {
    if (segment.is_root(doc)) continue;
    if (doc >= run_end) {
      const std::optional<uint32_t> parent = nested_parent_of(segment, doc);
      in_run = parent.has_value();
      run_end = nested_children_end(segment, doc);
      if (!in_run) continue;
      parents.push_back(ParentMatch{*parent, inner.score(), doc, 1});
      continue;
    }
    if (!in_run) continue;
    ParentMatch& match = parents.back();
    const float score = inner.score();
    ++match.matching_children;
    if (score_less(match.score, score)) {
      match.score = score;
      match.best_child = doc;
    }
  }
  KESA_TRY(inner.status());
  return parents;
}

class ParentListScorer final : public Scorer {
 public:
  explicit ParentListScorer(std::vector<ParentMatch> parents) : parents_(std::move(parents)) {
    for (const ParentMatch& match : parents_) max_score_ = std::max(max_score_, match.score);
  }
  uint32_t doc() const override {
    return at_ < parents_.size() ? parents_[at_].parent : NO_MORE_DOCS;
  }
  uint32_t next() override {
    if (at_ < parents_.size()) ++at_;
    return doc();
  }
  uint32_t advance(uint32_t target) override {
    if (doc() >= target) return doc();
    const auto first = parents_.begin() + static_cast<std::ptrdiff_t>(at_);
    at_ = static_cast<size_t>(
        std::partition_point(first, parents_.end(),
                             [target](const ParentMatch& m) { return m.parent < target; }) -
        parents_.begin());
    return doc();
  }
  float score() override { return parents_[at_].score; }
  float max_score() const override { return max_score_; }

  const ParentMatch& current() const { return parents_[at_]; }
  uint64_t size() const { return parents_.size(); }

 private:
  std::vector<ParentMatch> parents_;
  size_t at_ = 0;
  float max_score_ = 0;
};

class NestedWeight final : public Weight {
 public:
  explicit NestedWeight(std::unique_ptr<Weight> inner) : inner_(std::move(inner)) {}

  Result<std::unique_ptr<ScorerSupplier>> scorer(const SegmentReader& segment) const override {
    KESA_ASSIGN_OR_RETURN(std::unique_ptr<ParentListScorer> parents, parent_scorer(segment));
    if (!parents) return std::unique_ptr<ScorerSupplier>();
    const uint64_t cost = parents->size();
    return std::unique_ptr<ScorerSupplier>(
        std::make_unique<ReadyScorerSupplier>(std::move(parents), cost));
  }

  // The parent's score is its best child's, so the explanation is that child's, beneath a line
  // naming how many children matched.
  Explanation explain(const SegmentReader& segment, uint32_t doc) const override {
    Explanation explanation;
    Result<std::unique_ptr<ParentListScorer>> parents = parent_scorer(segment);
    if (!parents.ok() || !*parents) {
      explanation.description = "no matching docs in segment";
      return explanation;
    }
    ParentListScorer& scorer = **parents;
    if (scorer.advance(doc) != doc) {
      explanation.description = "doc " + std::to_string(doc) + " not matched";
      return explanation;
    }
    const ParentMatch& match = scorer.current();
    explanation.value = match.score;
    explanation.description = "score(doc=" + std::to_string(doc) + "), best of " +
                              std::to_string(match.matching_children) +
                              " matching nested documents";
    explanation.details.push_back(inner_->explain(segment, match.best_child));
    return explanation;
  }

 private:
  // Null when the segment has no nested documents or none of its documents matches.
  Result<std::unique_ptr<ParentListScorer>> parent_scorer(const SegmentReader& segment) const {
    if (!segment.header().root_bitmap) return std::unique_ptr<ParentListScorer>();
    KESA_ASSIGN_OR_RETURN(std::unique_ptr<ScorerSupplier> supplier, inner_->scorer(segment));
    if (!supplier) return std::unique_ptr<ParentListScorer>();
    std::unique_ptr<Scorer> inner = supplier->get();
    if (!inner) return std::unique_ptr<ParentListScorer>();
    KESA_ASSIGN_OR_RETURN(std::vector<ParentMatch> parents, match_parents(*inner, segment));
    if (parents.empty()) return std::unique_ptr<ParentListScorer>();
    return std::make_unique<ParentListScorer>(std::move(parents));
  }

  std::unique_ptr<Weight> inner_;
};

}  // namespace

std::unique_ptr<Weight> make_nested_weight(std::unique_ptr<Weight> inner) {
  return std::make_unique<NestedWeight>(std::move(inner));
}

}  // namespace kesa
