/*
 * Implements the wrapping and combining weights named in the header: boost, constant_score,
 * dis_max and boosting. Boost and constant_score share one ScaledWeight, which wraps the child's
 * supplier, scorer and collect_all collector. In each of them a factor either multiplies the
 * child's score or, when constant, replaces it, and score bounds and competitive thresholds are
 * converted between the two scales. dis_max builds one sub-scorer per matching query and walks
 * their union in doc order. boosting iterates only the positive scorer and moves the negative one
 * forward lazily as scores are asked for.
 */
#include "kesa/query/compound_weights.h"

#include <algorithm>

namespace kesa {

namespace {

// Multiplies the scores and bounds of a child scorer by a factor.
class ScaledScorer final : public Scorer {
 public:
  // With `constant`, every score and bound is the factor itself and the child's scores are never
  // read.
  ScaledScorer(std::unique_ptr<Scorer> child, float factor, bool constant)
      : child_(std::move(child)), factor_(factor), constant_(constant) {}
  uint32_t doc() const override { return child_->doc(); }
  uint32_t next() override { return child_->next(); }
  uint32_t advance(uint32_t target) override { return child_->advance(target); }
  float score() override { return constant_ ? factor_ : child_->score() * factor_; }
  // Bounds go through bound(), so callers pruning by max score see them in the scaled scale.
  float max_score() const override { return bound(child_->max_score()); }
  float block_max_score(uint32_t target) override { return bound(child_->block_max_score(target)); }
  // The child prunes against threshold / factor. With factor 2 and a threshold of 5, the child
  // must beat 2.5.
  void set_min_competitive_score(float threshold) override {
    // A positive factor maps the threshold back into the child's scale.
    if (!constant_ && factor_ > 0) child_->set_min_competitive_score(threshold / factor_);
  }
  Result<void> status() const override { return child_->status(); }
  bool has_approximation() const override { return child_->has_approximation(); }
  uint32_t approximate_next() override { return child_->approximate_next(); }
  uint32_t approximate_advance(uint32_t target) override {
    return child_->approximate_advance(target);
  }
  bool matches() override { return child_->matches(); }

 private:
  // A negative factor turns the child's largest score into the smallest, so no upper bound follows
  // and kUnknownMaxScore is reported. An unknown child bound stays unknown.
  float bound(float child_bound) const {
    if (constant_) return factor_;
    if (child_bound == kUnknownMaxScore || factor_ < 0) return kUnknownMaxScore;
    return child_bound * factor_;
  }

  std::unique_ptr<Scorer> child_;
  float factor_;
  bool constant_;
};

class ScaledSupplier final : public ScorerSupplier {
 public:
  ScaledSupplier(std::unique_ptr<ScorerSupplier> child, float factor, bool constant)
      : child_(std::move(child)), factor_(factor), constant_(constant) {}
  // Scaling changes scores only, not which documents match, so the child's cost stands.
  uint64_t cost() const override { return child_->cost(); }
  std::unique_ptr<Scorer> get() override {
    return std::make_unique<ScaledScorer>(child_->get(), factor_, constant_);
  }

 private:
  std::unique_ptr<ScorerSupplier> child_;
  float factor_;
  bool constant_;
};

// Feeds a child's collect_all through with scaled scores.
class ScaledCollector final : public SegmentCollector {
 public:
  ScaledCollector(SegmentCollector& target, float factor, bool constant)
      : target_(target), factor_(factor), constant_(constant) {}
  void collect(uint32_t doc, float score) override {
    target_.collect(doc, constant_ ? factor_ : score * factor_);
  }
  // The target's threshold in the child's scale; constant scores cannot be pruned by score.
  float min_competitive_score() const override {
    // Returning 0 tells the child that every document is competitive.
    if (constant_ || factor_ <= 0) return 0;
    return target_.min_competitive_score() / factor_;
  }
  void note_pruned() override { target_.note_pruned(); }

 private:
  SegmentCollector& target_;
  float factor_;
  bool constant_;
};

class ScaledWeight final : public Weight {
 public:
  ScaledWeight(std::unique_ptr<Weight> child, float factor, bool constant)
      : child_(std::move(child)), factor_(factor), constant_(constant) {}

  Result<std::unique_ptr<ScorerSupplier>> scorer(const SegmentReader& segment) const override {
    KESA_ASSIGN_OR_RETURN(std::unique_ptr<ScorerSupplier> child, child_->scorer(segment));
    // A null child supplier means the child matches nothing in this segment, and that is passed on
    // unwrapped.
    if (!child) return child;
    return std::unique_ptr<ScorerSupplier>(
        std::make_unique<ScaledSupplier>(std::move(child), factor_, constant_));
  }
  Result<std::optional<uint64_t>> collect_all(const SegmentReader& segment,
                                              SegmentCollector& collector,
                                              uint32_t segment_ordinal) const override {
    ScaledCollector scaled(collector, factor_, constant_);
    return child_->collect_all(segment, scaled, segment_ordinal);
  }

 private:
  std::unique_ptr<Weight> child_;
  float factor_;
  bool constant_;
};

// The union of its sub-scorers' documents; see make_dis_max_weight for the score.
class DisMaxScorer final : public Scorer {
 public:
  DisMaxScorer(std::vector<std::unique_ptr<Scorer>> subs, float tie_breaker)
      : subs_(std::move(subs)), tie_breaker_(tie_breaker) {
    // Each sub-scorer is already on its first document, so the union starts at the smallest of
    // them.
    doc_ = smallest();
  }
  uint32_t doc() const override { return doc_; }
  uint32_t next() override {
    if (doc_ == NO_MORE_DOCS) return doc_;
    for (auto& sub : subs_) {
      // Only sub-scorers sitting on the current document move; the others are already past it, and
      // the next union document is the new minimum.
      if (sub->doc() == doc_) sub->next();
    }
    return doc_ = smallest();
  }
  uint32_t advance(uint32_t target) override {
    // advance never moves backwards, so a target at or before the current document leaves the
    // position as it is.
    if (doc_ >= target) return doc_;
    for (auto& sub : subs_) {
      if (sub->doc() < target) sub->advance(target);
    }
    return doc_ = smallest();
  }
  // Only sub-scorers on the current document contribute. The running best starts at 0, so a
  // negative sub-score always counts among the others. For example, with scores 2, 5 and 3 and
  // tie_breaker 0.5: best goes 2 then 5, others sums to 2 + 3 = 5, and the result is 5 + 2.5 =
  // 7.5.
  float score() override {
    float best = 0.0f;
    float others = 0.0f;
    for (auto& sub : subs_) {
      if (sub->doc() != doc_) continue;
      const float score = sub->score();
      if (score > best) {
        others += best;
        best = score;
      } else {
        others += score;
      }
    }
    return best + tie_breaker_ * others;
  }
  Result<void> status() const override {
    // Returns the first failing sub-scorer's status.
    for (const auto& sub : subs_) KESA_TRY(sub->status());
    return {};
  }

 private:
  uint32_t smallest() const {
    uint32_t doc = NO_MORE_DOCS;
    for (const auto& sub : subs_) doc = std::min(doc, sub->doc());
    return doc;
  }

  std::vector<std::unique_ptr<Scorer>> subs_;
  float tie_breaker_;
  uint32_t doc_ = NO_MORE_DOCS;
};

class DisMaxSupplier final : public ScorerSupplier {
 public:
  DisMaxSupplier(std::vector<std::unique_ptr<ScorerSupplier>> subs, float tie_breaker)
      : subs_(std::move(subs)), tie_breaker_(tie_breaker) {}
  // The sum of the sub-costs, an upper bound on how many documents the union can yield.
  uint64_t cost() const override {
    uint64_t cost = 0;
    for (const auto& sub : subs_) cost += sub->cost();
    return cost;
  }
  std::unique_ptr<Scorer> get() override {
    std::vector<std::unique_ptr<Scorer>> scorers;
    scorers.reserve(subs_.size());
    // Every sub-supplier is turned into its scorer together, since the union must step through all
    // of them.
    for (auto& sub : subs_) scorers.push_back(sub->get());
    return std::make_unique<DisMaxScorer>(std::move(scorers), tie_breaker_);
  }

 private:
  std::vector<std::unique_ptr<ScorerSupplier>> subs_;
  float tie_breaker_;
};

class DisMaxWeight final : public Weight {
 public:
  DisMaxWeight(WeightList queries, float tie_breaker)
      : queries_(std::move(queries)), tie_breaker_(tie_breaker) {}

  Result<std::unique_ptr<ScorerSupplier>> scorer(const SegmentReader& segment) const override {
    std::vector<std::unique_ptr<ScorerSupplier>> subs;
    for (const auto& query : queries_) {
      KESA_ASSIGN_OR_RETURN(std::unique_ptr<ScorerSupplier> sub, query->scorer(segment));
      // Queries that cannot match this segment are left out. If none is left, the segment has no
      // dis_max scorer.
      if (sub) subs.push_back(std::move(sub));
    }
    if (subs.empty()) return std::unique_ptr<ScorerSupplier>();
    return std::unique_ptr<ScorerSupplier>(
        std::make_unique<DisMaxSupplier>(std::move(subs), tie_breaker_));
  }

 private:
  WeightList queries_;
  float tie_breaker_;
};

class BoostingScorer final : public Scorer {
 public:
  BoostingScorer(std::unique_ptr<Scorer> positive, std::unique_ptr<Scorer> negative,
                 float negative_boost)
      : positive_(std::move(positive)),
        negative_(std::move(negative)),
        negative_boost_(negative_boost) {}
  // Matching and iteration follow the positive scorer alone; the negative one only affects scores.
  uint32_t doc() const override { return positive_->doc(); }
  uint32_t next() override { return positive_->next(); }
  uint32_t advance(uint32_t target) override { return positive_->advance(target); }
  // The negative scorer is moved forward to the current document only when a score is asked for.
  // That works because the positive scorer visits documents in increasing order, and a repeated
  // call on the same document finds the negative scorer already in place.
  float score() override {
    float score = positive_->score();
    if (negative_) {
      const uint32_t doc = positive_->doc();
      if (negative_->doc() < doc) negative_->advance(doc);
      if (negative_->doc() == doc) score *= negative_boost_;
    }
    return score;
  }
  Result<void> status() const override {
    KESA_TRY(positive_->status());
    return negative_ ? negative_->status() : Result<void>();
  }

 private:
  std::unique_ptr<Scorer> positive_;
  std::unique_ptr<Scorer> negative_;  // null when the negative query cannot match the segment
  float negative_boost_;
};

class BoostingWeight final : public Weight {
 public:
  BoostingWeight(std::unique_ptr<Weight> positive, std::unique_ptr<Weight> negative,
                 float negative_boost)
      : positive_(std::move(positive)),
        negative_(std::move(negative)),
        negative_boost_(negative_boost) {}

  Result<std::unique_ptr<ScorerSupplier>> scorer(const SegmentReader& segment) const override {
    KESA_ASSIGN_OR_RETURN(std::unique_ptr<ScorerSupplier> positive, positive_->scorer(segment));
    // Without positive matches there is nothing to score, so the negative query is not even
    // compiled for the segment.
    if (!positive) return std::unique_ptr<ScorerSupplier>();
    KESA_ASSIGN_OR_RETURN(std::unique_ptr<ScorerSupplier> negative, negative_->scorer(segment));
    // The cost is read before the positive supplier is consumed by get(); it is the positive cost
    // alone, because the negative query removes no documents.
    const uint64_t cost = positive->cost();
    // A segment where the negative query cannot match gets a null negative scorer, and every
    // positive score there stays unscaled.
    std::unique_ptr<Scorer> negative_scorer = negative ? negative->get() : nullptr;
    return std::unique_ptr<ScorerSupplier>(std::make_unique<ReadyScorerSupplier>(
        std::make_unique<BoostingScorer>(positive->get(), std::move(negative_scorer),
                                         negative_boost_),
        cost));
  }

 private:
  std::unique_ptr<Weight> positive_;
  std::unique_ptr<Weight> negative_;
  float negative_boost_;
};

}  // namespace

std::unique_ptr<Weight> make_dis_max_weight(WeightList queries, float tie_breaker) {
  return std::make_unique<DisMaxWeight>(std::move(queries), tie_breaker);
}

std::unique_ptr<Weight> make_boosting_weight(std::unique_ptr<Weight> positive,
                                             std::unique_ptr<Weight> negative,
                                             float negative_boost) {
  return std::make_unique<BoostingWeight>(std::move(positive), std::move(negative),
                                          negative_boost);
}

std::unique_ptr<Weight> make_boosted_weight(std::unique_ptr<Weight> child, float boost) {
  // `constant` false: scores are multiplied by the boost.
  return std::make_unique<ScaledWeight>(std::move(child), boost, false);
}

std::unique_ptr<Weight> make_constant_score_weight(std::unique_ptr<Weight> filter, float score) {
  // `constant` true: the filter's own scores are ignored and every match scores `score`.
  return std::make_unique<ScaledWeight>(std::move(filter), score, true);
}

}  // namespace kesa
