/*
 * Runs a disjunction that skips documents unable to reach a score threshold. Scorers are sorted by
 * max_score ascending, with running sums in `cumulative`. A threshold makes the leading prefix
 * whose cumulative bound stays below it non-essential. Only the essential suffix proposes
 * candidates, and the prefix contributes through its per-block bounds and clauses_.complete.
 */
#include "kesa/scoring/maxscore.h"

#include <algorithm>

namespace kesa {

MaxScoreClauses::MaxScoreClauses(ScorerList scorers) : owned(std::move(scorers)) {
  for (const auto& scorer : owned) {
    // Exhausted scorers are dropped, so docs, max_scores and cumulative all index the remaining
    // scorers.
    if (scorer->doc() != NO_MORE_DOCS) this->scorers.push_back(scorer.get());
  }
  std::stable_sort(
      this->scorers.begin(), this->scorers.end(),
      [](const Scorer* a, const Scorer* b) { return a->max_score() < b->max_score(); });
  float sum = 0;
  for (Scorer* scorer : this->scorers) {
    docs.push_back(scorer->doc());
    max_scores.push_back(scorer->max_score());
    sum += scorer->max_score();
    // Example: max scores {0.5, 1.0, 2.0} give cumulative {0.5, 1.5, 3.5}.
    cumulative.push_back(sum);
  }
}

Result<std::unique_ptr<Scorer>> MaxScoreScorer::create(ScorerList scorers) {
  if (scorers.empty()) return Error::invalid_query("MaxScore needs at least one scorer");
  return std::unique_ptr<Scorer>(new MaxScoreScorer(std::move(scorers)));
}

MaxScoreScorer::MaxScoreScorer(ScorerList scorers) : clauses_(std::move(scorers)) {
  total_max_score_ = clauses_.cumulative.empty() ? 0.0f : clauses_.cumulative.back();
  find_next();
}

uint32_t MaxScoreScorer::exhaust() {
  doc_ = NO_MORE_DOCS;
  score_ = 0;
  return doc_;
}

void MaxScoreScorer::set_min_competitive_score(float threshold) {
  // A threshold that is not higher than the current one, including NaN, changes nothing.
  if (!(threshold > threshold_)) return;
  threshold_ = threshold;
  size_t count = 0;
  while (count < clauses_.size() && clauses_.cumulative[count] < threshold) ++count;
  non_essential_ = count;
  if (count > 0) pruned_ = true;
  if (count == clauses_.size()) exhaust();
}

uint32_t MaxScoreScorer::find_next() {
  std::vector<Scorer*>& scorers = clauses_.scorers;
  std::vector<uint32_t>& docs = clauses_.docs;
  const size_t count = scorers.size();
  const size_t k = non_essential_;
  if (k >= count) return exhaust();
  for (;;) {
    uint32_t candidate = NO_MORE_DOCS;
    // The candidate is the smallest document among the essential scorers only.
    for (size_t i = k; i < count; ++i) candidate = std::min(candidate, docs[i]);
    if (candidate == NO_MORE_DOCS) return exhaust();

    double sum = 0;
    for (size_t i = k; i < count; ++i) {
      if (docs[i] == candidate) sum += scorers[i]->score();
    }
    bool accept;
    if (k > 0) {
      bool worth = threshold_ == 0;
      if (!worth) {
        // Scorers already past the candidate cannot match it and add nothing to the bound.
        double bound = 0;
        for (size_t i = 0; i < k; ++i) {
          // This block bound is an upper limit, so a candidate below the threshold can be skipped
          // without calling complete.
          if (docs[i] <= candidate) bound += scorers[i]->block_max_score(candidate);
        }
        worth = static_cast<float>(sum + bound) >= threshold_;
      }
      if (worth) {
        sum = clauses_.complete(k, candidate, sum);
      } else {
        pruned_ = true;
      }
      // A document is accepted only if its full score is positive, even when it is worth scoring.
      accept = worth && static_cast<float>(sum) > 0;
    } else {
      const float total = static_cast<float>(sum);
      accept = total > 0 && (threshold_ == 0 || total >= threshold_);
      if (total > 0 && !accept) pruned_ = true;
    }
    // Essential scorers on the candidate move on whether or not it was accepted, so the loop
    // always makes progress.
    for (size_t i = k; i < count; ++i) {
      if (docs[i] == candidate) docs[i] = scorers[i]->next();
    }
    if (accept) {
      doc_ = candidate;
      score_ = static_cast<float>(sum);
      return doc_;
    }
  }
}

uint32_t MaxScoreScorer::next() {
  if (doc_ == NO_MORE_DOCS) return NO_MORE_DOCS;
  return find_next();
}

uint32_t MaxScoreScorer::advance(uint32_t target) {
  std::vector<uint32_t>& docs = clauses_.docs;
  if (doc_ >= target) return doc_;
  // Every clause behind the target is moved, the non-essential ones included, so their docs
  // entries are never behind the candidates find_next considers.
  for (size_t i = 0; i < clauses_.size(); ++i) {
    if (docs[i] < target) docs[i] = clauses_.scorers[i]->advance(target);
  }
  return find_next();
}

}  // namespace kesa
