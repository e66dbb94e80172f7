/*
 * Iterates the union of its clauses' documents in increasing order, scoring each by the sum of the
 * clause scores on it. The constructor records each live clause's current document in docs_ and
 * the prefix sums of the clauses' ascending max_score in cum_. set_min_competitive_score then
 * marks a leading prefix non-essential. find_next draws candidates only from the remaining clauses
 * and moves the docs_ entries on as it consumes them.
 */
#include "kesa/scoring/wand.h"

#include <algorithm>

namespace kesa {

Result<std::unique_ptr<Scorer>> WandScorer::create(ScorerList scorers) {
  if (scorers.empty()) return Error::invalid_query("WAND needs at least one scorer");
  return std::unique_ptr<Scorer>(new WandScorer(std::move(scorers)));
}

WandScorer::WandScorer(ScorerList scorers) : owned_(std::move(scorers)) {
  for (const auto& scorer : owned_) {
    // Exhausted clauses are dropped, so scorers_, docs_ and cum_ stay index-aligned over live
    // clauses only.
    if (scorer->doc() != NO_MORE_DOCS) scorers_.push_back(scorer.get());
  }
  std::stable_sort(scorers_.begin(), scorers_.end(), [](const Scorer* a, const Scorer* b) {
    return a->max_score() < b->max_score();
  });
  float sum = 0;
  for (const Scorer* scorer : scorers_) {
    sum += scorer->max_score();
    cum_.push_back(sum);
    docs_.push_back(scorer->doc());
  }
  total_max_score_ = sum;
  find_next();
}

uint32_t WandScorer::exhaust() {
  doc_ = NO_MORE_DOCS;
  score_ = 0;
  return doc_;
}

void WandScorer::set_min_competitive_score(float threshold) {
  // The threshold only rises; a lower, equal or NaN value changes nothing.
  if (!(threshold > threshold_)) return;
  threshold_ = threshold;
  size_t count = 0;
  while (count < cum_.size() && cum_[count] < threshold) ++count;
  non_essential_ = count;
  if (count > 0) pruned_ = true;
  // When all clauses together cannot reach the threshold, nothing is left to produce.
  if (count == scorers_.size()) exhaust();
}

uint32_t WandScorer::find_next() {
  const size_t count = scorers_.size();
  const size_t k = non_essential_;
  if (k >= count) return exhaust();
  for (;;) {
    uint32_t candidate = NO_MORE_DOCS;
    for (size_t i = k; i < count; ++i) candidate = std::min(candidate, docs_[i]);
    if (candidate == NO_MORE_DOCS) return exhaust();

    float sum = 0;
    for (size_t i = k; i < count; ++i) {
      if (docs_[i] == candidate) sum += scorers_[i]->score();
    }
    bool accept;
    if (k > 0) {
      bool worth = threshold_ == 0;
      if (!worth) {
        // Scorers already past the candidate cannot match it and add nothing to the bound.
        float bound = 0;
        for (size_t i = 0; i < k; ++i) {
          if (docs_[i] <= candidate) bound += scorers_[i]->block_max_score(candidate);
        }
        worth = sum + bound >= threshold_;
      }
      if (worth) {
        for (size_t i = 0; i < k; ++i) {
          // Only a candidate whose bound can reach the threshold costs the non-essential clauses
          // an advance.
          if (docs_[i] < candidate) docs_[i] = scorers_[i]->advance(candidate);
          if (docs_[i] == candidate) sum += scorers_[i]->score();
        }
      } else {
        pruned_ = true;
      }
      accept = worth && sum > 0;
    } else {
      accept = sum > 0 && (threshold_ == 0 || sum >= threshold_);
      if (sum > 0 && !accept) pruned_ = true;
    }
    for (size_t i = k; i < count; ++i) {
      // Essential clauses on the candidate move on whether or not it was accepted, so the loop
      // never sees it again.
      if (docs_[i] == candidate) docs_[i] = scorers_[i]->next();
    }
    if (accept) {
      doc_ = candidate;
      score_ = sum;
      return doc_;
    }
  }
}

uint32_t WandScorer::next() {
  if (doc_ == NO_MORE_DOCS) return NO_MORE_DOCS;
  return find_next();
}

uint32_t WandScorer::advance(uint32_t target) {
  // An exhausted scorer has doc_ equal to NO_MORE_DOCS and returns here.
  if (doc_ >= target) return doc_;
  for (size_t i = 0; i < scorers_.size(); ++i) {
    if (docs_[i] < target) docs_[i] = scorers_[i]->advance(target);
  }
  return find_next();
}

}  // namespace kesa
