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

template <typename Cursor>
SkippingTermScorer<Cursor>::SkippingTermScorer(Cursor cursor, Bm25TermScoring scoring)
    : cursor_(std::move(cursor)), scoring_(std::move(scoring)) {
  if constexpr (kPositional) {
    // The list's bound stays the one a walked list has: disjunctions order their clauses and
    // sum their scores by it, so a tighter one here would change the summation order, and with
    // it the last bits of scores, depending on whether a list has a skip index. Blocks give the
    // tight bounds.
    max_score_ = scoring_.unbounded_bound();
  } else {
    // The bound grows with the frequency, so the list's bound is that of its largest max_freq.
    max_score_ = scoring_.freq_bound(cursor_.max_freq());
  }
  cursor_.next();
}

template <typename Cursor>
float SkippingTermScorer<Cursor>::block_bound(uint32_t block) const {
  if constexpr (kPositional) {
    const PositionalSkipEntry& entry = blocks().entry(block);
    return scoring_.block_bound(entry.max_freq, entry.min_length);
  } else {
    return scoring_.freq_bound(cursor_.block_max_freq(block));
  }
}

template <typename Cursor>
float SkippingTermScorer<Cursor>::block_max_score(uint32_t target) {
  return bound_from(blocks(), cursor_.current_block(), bound_block_, target,
                    [this](uint32_t block) { return block_bound(block); });
}

template <typename Cursor>
float SkippingTermScorer<Cursor>::window_max_score(uint32_t first, uint32_t end) {
  return bound_over(blocks(), cursor_.current_block(), first, end,
                    [this](uint32_t block) { return block_bound(block); });
}

template class SkippingTermScorer<BlockPostingCursor>;
template class SkippingTermScorer<PositionalPostingCursor>;

DocTermScorer::DocTermScorer(DocPostingCursor cursor, std::optional<Bm25TermScoring> scoring)
    : cursor_(std::move(cursor)), scoring_(std::move(scoring)) {
  max_score_ = scoring_ ? scoring_->unbounded_bound() : kUnknownMaxScore;
  cursor_.next();
}

}  // namespace kesa
