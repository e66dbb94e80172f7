#include "kesa/scoring/conjunction.h"

#include <algorithm>
#include <numeric>

namespace kesa {

Result<void> first_status(const ScorerList& scorers) {
  for (const auto& scorer : scorers) KESA_TRY(scorer->status());
  return {};
}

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
  return std::unique_ptr<Scorer>(new ConjunctionScorer(std::move(scorers), costs));
}

ConjunctionScorer::ConjunctionScorer(ScorerList scorers, const std::vector<uint64_t>& costs) {
  std::vector<size_t> order(scorers.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return costs[a] < costs[b]; });
  for (const auto& scorer : scorers) sum_order_.push_back(scorer.get());
  for (size_t i : order) scorers_.push_back(std::move(scorers[i]));
  position(scorers_[0]->doc());
}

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
  if (doc_ == NO_MORE_DOCS) return NO_MORE_DOCS;
  return position(scorers_[0]->next());
}

uint32_t ConjunctionScorer::advance(uint32_t target) {
  if (doc_ == NO_MORE_DOCS) return NO_MORE_DOCS;
  if (doc_ >= target) return doc_;
  return position(scorers_[0]->advance(target));
}

float ConjunctionScorer::score() {
  float sum = 0;
  for (Scorer* scorer : sum_order_) sum += scorer->score();
  return sum;
}

ReqExclScorer::ReqExclScorer(std::unique_ptr<Scorer> required, ScorerList excluded)
    : required_(std::move(required)), excluded_(std::move(excluded)) {
  settle(required_->doc());
}

uint32_t ReqExclScorer::settle(uint32_t doc) {
  while (doc != NO_MORE_DOCS) {
    bool excluded = false;
    for (const auto& scorer : excluded_) {
      if (scorer->advance(doc) == doc) {
        excluded = true;
        break;
      }
    }
    if (!excluded) return doc;
    doc = required_->next();
  }
  return doc;
}

Result<void> ReqExclScorer::status() const {
  KESA_TRY(required_->status());
  return first_status(excluded_);
}

float ReqOptScorer::score() {
  const uint32_t doc = required_->doc();
  float sum = required_->score();
  for (const auto& scorer : optional_) {
    if (scorer->advance(doc) == doc) sum += scorer->score();
  }
  return sum;
}

Result<void> ReqOptScorer::status() const {
  KESA_TRY(required_->status());
  return first_status(optional_);
}

}  // namespace kesa
