// Term scorers: iterate one term's postings in a segment and score each document with BM25.
// BlockTermScorer reads a block-encoded list and bounds scores per block from the skip entries
// (block_max_score moves a bound cursor forward only; it never decodes postings).
// PositionalTermScorer does the same for a positional list through its in-memory skip index.
// DocTermScorer reads either encoding through DocPostingCursor; it scores with BM25 and bounds
// the whole list by the limit for an unbounded frequency, or in filter mode scores every match
// 1.0 with unknown bounds. Both own their cursor (they borrow the segment's bytes), do not
// allocate while iterating and belong to one thread.
#pragma once

#include <optional>

#include "kesa/scoring/bm25.h"
#include "kesa/scoring/weight.h"
#include "kesa/segment/postings.h"
#include "kesa/segment/skip_index.h"

namespace kesa {

class BlockTermScorer final : public Scorer {
 public:
  // Positions the cursor (which starts before its first posting) on its first document.
  BlockTermScorer(BlockPostingCursor cursor, Bm25TermScoring scoring);

  uint32_t doc() const override { return cursor_.doc(); }
  uint32_t next() override { return cursor_.next(); }
  uint32_t advance(uint32_t target) override { return cursor_.advance(target); }
  float score() override { return scoring_.score(cursor_.doc(), cursor_.freq()); }
  float max_score() const override { return max_score_; }
  float block_max_score(uint32_t target) override;
  float window_max_score(uint32_t first, uint32_t end) override;
  Result<void> status() const override { return cursor_.status(); }

 private:
  float block_bound(uint32_t block) const {
    return scoring_.freq_bound(cursor_.block_max_freq(block));
  }

  BlockPostingCursor cursor_;
  Bm25TermScoring scoring_;
  float max_score_;
  uint32_t bound_block_ = 0;  // the block block_max_score last answered for
};

// A positional list with a skip index: block bounds from the skip entries' largest frequency
// and smallest field length, so WAND, MaxScore and the bulk disjunction skip text blocks.
class PositionalTermScorer final : public Scorer {
 public:
  // The cursor must carry a skip index and start before its first document.
  PositionalTermScorer(PositionalPostingCursor cursor, Bm25TermScoring scoring);

  uint32_t doc() const override { return cursor_.doc(); }
  uint32_t next() override { return cursor_.next(); }
  uint32_t advance(uint32_t target) override { return cursor_.advance(target); }
  float score() override { return scoring_.score(cursor_.doc(), cursor_.freq()); }
  float max_score() const override { return max_score_; }
  float block_max_score(uint32_t target) override;
  float window_max_score(uint32_t first, uint32_t end) override;
  Result<void> status() const override { return cursor_.status(); }

 private:
  float block_bound(uint32_t block) const;

  PositionalPostingCursor cursor_;
  const PositionalSkipIndex& skip_;  // owned through the cursor
  Bm25TermScoring scoring_;
  float max_score_;
  uint32_t bound_block_ = 0;
};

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
