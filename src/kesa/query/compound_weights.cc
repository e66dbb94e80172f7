#include "kesa/query/compound_weights.h"

namespace kesa {

namespace {

// Multiplies the scores and bounds of a child scorer by a factor.
class ScaledScorer final : public Scorer {
 public:
  ScaledScorer(std::unique_ptr<Scorer> child, float factor, bool constant)
      : child_(std::move(child)), factor_(factor), constant_(constant) {}
  uint32_t doc() const override { return child_->doc(); }
  uint32_t next() override { return child_->next(); }
  uint32_t advance(uint32_t target) override { return child_->advance(target); }
  float score() override { return constant_ ? factor_ : child_->score() * factor_; }
  float max_score() const override { return bound(child_->max_score()); }
  float block_max_score(uint32_t target) override { return bound(child_->block_max_score(target)); }
  void set_min_competitive_score(float threshold) override {
    // A positive factor maps the threshold back into the child's scale.
    if (!constant_ && factor_ > 0) child_->set_min_competitive_score(threshold / factor_);
  }
  Result<void> status() const override { return child_->status(); }

 private:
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

}  // namespace

std::unique_ptr<Weight> make_boosted_weight(std::unique_ptr<Weight> child, float boost) {
  return std::make_unique<ScaledWeight>(std::move(child), boost, false);
}

std::unique_ptr<Weight> make_constant_score_weight(std::unique_ptr<Weight> filter, float score) {
  return std::make_unique<ScaledWeight>(std::move(filter), score, true);
}

}  // namespace kesa
