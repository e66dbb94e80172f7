#include "kesa/scoring/term_scorer.h"

#include <algorithm>

namespace kesa {
namespace {

// Block bounds over either kind of skip data (the stored skip entries of a block-encoded list
// or the skip index of a positional one); `bound` gives one block's bound.

// The bound of the block holding target, searched from the block answered last (bound_block),
// which only moves forward.
template <typename Blocks, typename Bound>
float bound_from(const Blocks& blocks, uint32_t current_block, uint32_t& bound_block,
                 uint32_t target, Bound&& bound) {
  const uint32_t from = std::max(bound_block, current_block);
  const uint32_t block = blocks.find_block(target, from);
  if (block < blocks.block_count()) bound_block = block;
  if (bound_block >= blocks.block_count()) return 0;
  return bound(bound_block);
}

// The largest bound of the blocks [first, end) overlaps.
template <typename Blocks, typename Bound>
float bound_over(const Blocks& blocks, uint32_t current_block, uint32_t first, uint32_t end,
                 Bound&& bound) {
  if (end <= first) return 0;
  const uint32_t last = end - 1;
  float result = 0;
  for (uint32_t block = blocks.find_block(first, current_block); block < blocks.block_count();
       ++block) {
    result = std::max(result, bound(block));
    if (blocks.block_last_doc(block) >= last) break;
  }
  return result;
}

}  // namespace

BlockTermScorer::BlockTermScorer(BlockPostingCursor cursor, Bm25TermScoring scoring)
    : cursor_(std::move(cursor)), scoring_(std::move(scoring)) {
  // The bound grows with the frequency, so the list's bound is that of its largest max_freq.
  max_score_ = scoring_.freq_bound(cursor_.max_freq());
  cursor_.next();
}

float BlockTermScorer::block_max_score(uint32_t target) {
  return bound_from(cursor_, cursor_.current_block(), bound_block_, target,
                    [this](uint32_t block) { return block_bound(block); });
}

float BlockTermScorer::window_max_score(uint32_t first, uint32_t end) {
  return bound_over(cursor_, cursor_.current_block(), first, end,
                    [this](uint32_t block) { return block_bound(block); });
}

PositionalTermScorer::PositionalTermScorer(PositionalPostingCursor cursor,
                                           Bm25TermScoring scoring)
    : cursor_(std::move(cursor)), skip_(*cursor_.skip_index()), scoring_(std::move(scoring)) {
  // The list's bound stays the one a walked list has: disjunctions order their clauses and sum
  // their scores by it, so a tighter one here would change the summation order, and with it
  // the last bits of scores, depending on whether a list has a skip index. Blocks give the
  // tight bounds.
  max_score_ = scoring_.unbounded_bound();
  cursor_.next();
}

float PositionalTermScorer::block_bound(uint32_t block) const {
  const PositionalSkipEntry& entry = skip_.entry(block);
  return scoring_.block_bound(entry.max_freq, entry.min_length);
}

float PositionalTermScorer::block_max_score(uint32_t target) {
  return bound_from(skip_, cursor_.current_block(), bound_block_, target,
                    [this](uint32_t block) { return block_bound(block); });
}

float PositionalTermScorer::window_max_score(uint32_t first, uint32_t end) {
  return bound_over(skip_, cursor_.current_block(), first, end,
                    [this](uint32_t block) { return block_bound(block); });
}

DocTermScorer::DocTermScorer(DocPostingCursor cursor, std::optional<Bm25TermScoring> scoring)
    : cursor_(std::move(cursor)), scoring_(std::move(scoring)) {
  max_score_ = scoring_ ? scoring_->unbounded_bound() : kUnknownMaxScore;
  cursor_.next();
}

}  // namespace kesa
