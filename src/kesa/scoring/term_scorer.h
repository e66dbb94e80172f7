// Term scorers: iterate one term's postings in a segment and score each document with BM25.
// BlockTermScorer reads a block-encoded list and bounds scores per block from the skip entries
// (block_max_score moves a bound cursor forward only; it never decodes postings).
// PositionalTermScorer does the same for a positional list through its in-memory skip index;
// both are SkippingTermScorer over their cursor type. DocTermScorer reads either encoding through DocPostingCursor; it scores with BM25 and bounds
// the whole list by the limit for an unbounded frequency, or in filter mode scores every match
// 1.0 with unknown bounds. All own their cursor (they borrow the segment's bytes), do not
// allocate while iterating and belong to one thread.
#pragma once

#include <optional>
#include <type_traits>

#include "kesa/scoring/bm25.h"
#include "kesa/scoring/weight.h"
#include "kesa/segment/postings.h"
#include "kesa/segment/skip_index.h"

namespace kesa {

// A term scorer over a list with block skip data: BlockPostingCursor (the stored skip entries
// bound a block by its max_freq) or PositionalPostingCursor with a skip index attached (a block
// bound from its largest frequency and smallest field length), so WAND, MaxScore and the bulk
// disjunction skip blocks of either kind. One implementation for both; the cursor type is a
// template argument so that the iteration stays direct calls.
template <typename Cursor>
class SkippingTermScorer final : public Scorer {
 public:
  // Positions the cursor (which starts before its first document) on its first document. A
  // positional cursor must carry a skip index.
  SkippingTermScorer(Cursor cursor, Bm25TermScoring scoring);

  uint32_t doc() const override { return cursor_.doc(); }
  uint32_t next() override { return cursor_.next(); }
  uint32_t advance(uint32_t target) override { return cursor_.advance(target); }
  float score() override { return scoring_.score(cursor_.doc(), cursor_.freq()); }
  float max_score() const override { return max_score_; }
  float block_max_score(uint32_t target) override;
  float window_max_score(uint32_t first, uint32_t end) override;
  Result<void> status() const override { return cursor_.status(); }

 private:
  static constexpr bool kPositional = std::is_same_v<Cursor, PositionalPostingCursor>;
  // The skip data: the block cursor's own table, or the positional cursor's skip index.
  const auto& blocks() const {
    if constexpr (kPositional) {
      return *cursor_.skip_index();
    } else {
      return cursor_;
    }
  }
  float block_bound(uint32_t block) const;

  Cursor cursor_;
  Bm25TermScoring scoring_;
  float max_score_;
  uint32_t bound_block_ = 0;  // the block block_max_score last answered for
};

using BlockTermScorer = SkippingTermScorer<BlockPostingCursor>;
using PositionalTermScorer = SkippingTermScorer<PositionalPostingCursor>;

class DocTermScorer final : public Scorer {
 public:
  // scoring nullopt: filter mode (every match scores 1.0).
  DocTermScorer(DocPostingCursor cursor, std::optional<Bm25TermScoring> scoring);

  uint32_t doc() const override { return cursor_.doc(); }
  uint32_t next() override { return cursor_.next(); }
  uint32_t advance(uint32_t target) override { return cursor_.advance(target); }
  float score() override {
    return scoring_ ? scoring_->score(cursor_.doc(), cursor_.freq()) : 1.0f;
  }
  float max_score() const override { return max_score_; }
  float block_max_score(uint32_t /*target*/) override { return max_score_; }
  Result<void> status() const override { return cursor_.status(); }

 private:
  DocPostingCursor cursor_;
  std::optional<Bm25TermScoring> scoring_;
  float max_score_;
};

}  // namespace kesa
