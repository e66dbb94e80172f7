#include "kesa/scoring/term_scorer.h"

#include <algorithm>

namespace kesa {

BlockTermScorer::BlockTermScorer(BlockPostingCursor cursor, Bm25TermScoring scoring)
    : cursor_(std::move(cursor)), scoring_(std::move(scoring)) {
  // The bound grows with the frequency, so the list's bound is that of its largest max_freq.
  max_score_ = scoring_.freq_bound(cursor_.max_freq());
  cursor_.next();
}

float BlockTermScorer::block_max_score(uint32_t target) {
  const uint32_t from = std::max(bound_block_, cursor_.current_block());
  const uint32_t block = cursor_.find_block(target, from);
  if (block < cursor_.block_count()) bound_block_ = block;
  if (bound_block_ >= cursor_.block_count()) return 0;
  return block_bound(bound_block_);
}

float BlockTermScorer::window_max_score(uint32_t first, uint32_t end) {
  if (end <= first) return 0;
  const uint32_t last = end - 1;
  float bound = 0;
  for (uint32_t block = cursor_.find_block(first, cursor_.current_block());
       block < cursor_.block_count(); ++block) {
    bound = std::max(bound, block_bound(block));
    if (cursor_.block_last_doc(block) >= last) break;
  }
  return bound;
}

DocTermScorer::DocTermScorer(DocPostingCursor cursor, std::optional<Bm25TermScoring> scoring)
    : cursor_(std::move(cursor)), scoring_(std::move(scoring)) {
  max_score_ = scoring_ ? scoring_->unbounded_bound() : kUnknownMaxScore;
  cursor_.next();
}

}  // namespace kesa
