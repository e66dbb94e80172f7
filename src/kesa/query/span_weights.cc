/*
 * Implements the span weights and the position helpers they use. For each segment, every weight
 * opens one positional cursor per term through open_positional_cursors and wraps its scorer in a
 * ready supplier at a fixed cost; a segment missing the field or any term yields no supplier at
 * all. The span_near scorer is two-phase: align_cursors moves all cursors onto a document every
 * term holds, and only then are that document's positions read and tested by span_near_in_order or
 * span_near_unordered. The span_not scorer walks include's documents and drops those that exclude
 * matches. The scorers here all score constantly and end early when stop() returns true.
 */
#include "kesa/query/span_weights.h"

#include <algorithm>

#include "kesa/query/term_level_weights.h"
#include "kesa/scoring/two_phase.h"
#include "kesa/segment/reader.h"

namespace kesa {

namespace {

// Span suppliers do not estimate from the postings: a fixed cost places them after the term
// clauses of a conjunction, which can skip through their lists more cheaply.
constexpr uint64_t kSpanCost = 1000;

std::unique_ptr<ScorerSupplier> ready(std::unique_ptr<Scorer> scorer, uint64_t cost) {
  return std::make_unique<ReadyScorerSupplier>(std::move(scorer), cost);
}

class SpanTermScorer final : public ConstantScorer {
 public:
  // The cursor is moved onto its first document here, so doc() is valid right after construction,
  // as SpanNotScorer's constructor expects of include.
  explicit SpanTermScorer(PositionalPostingCursor cursor) : cursor_(std::move(cursor)) {
    doc_ = cursor_.next();
  }
  uint32_t doc() const override { return doc_; }
  uint32_t next() override {
    // Once exhausted the scorer stays there without touching the cursor; a true stop() ends it
    // early at NO_MORE_DOCS.
    if (doc_ == NO_MORE_DOCS) return doc_;
    return doc_ = stop() ? NO_MORE_DOCS : cursor_.next();
  }
  uint32_t advance(uint32_t target) override {
    // A target at or before the current document does not move the cursor, so advance never goes
    // backward.
    if (doc_ >= target) return doc_;
    return doc_ = stop() ? NO_MORE_DOCS : cursor_.advance(target);
  }
  Result<void> status() const override { return cursor_.status(); }

 private:
  PositionalPostingCursor cursor_;
  uint32_t doc_ = NO_MORE_DOCS;
};

class SpanTermWeight final : public Weight {
 public:
  SpanTermWeight(std::string field, std::string term)
      : field_(std::move(field)), terms_{std::move(term)} {}

  Result<std::unique_ptr<ScorerSupplier>> scorer(const SegmentReader& segment) const override {
    KESA_ASSIGN_OR_RETURN(auto cursors, open_positional_cursors(segment, field_, terms_));
    if (!cursors) return std::unique_ptr<ScorerSupplier>();
    return ready(std::make_unique<SpanTermScorer>(std::move(cursors->front())), kSpanCost);
  }

 private:
  std::string field_;
  std::vector<std::string> terms_;  // the one term, as a list for open_positional_cursors
};

// Two-phase like a phrase: the candidates are the documents holding every term, and their
// positions are read only when a candidate is confirmed.
class SpanNearScorer final : public ConstantScoring<TwoPhaseScorer<SpanNearScorer>> {
 public:
  // positions_ and pointers_ hold one entry per term and are reused for every candidate, so
  // confirm does not allocate.
  SpanNearScorer(std::vector<PositionalPostingCursor> cursors, uint32_t slop, bool in_order)
      : cursors_(std::move(cursors)),
        positions_(cursors_.size()),
        pointers_(cursors_.size()),
        slop_(slop),
        in_order_(in_order) {}
  Result<void> status() const override { return cursors_status(cursors_); }

 private:
  friend class TwoPhaseScorer<SpanNearScorer>;
  // Moving only the lead past a refused document is the same as moving every cursor: the
  // others are then advanced past it by the alignment.
  uint32_t first_candidate() { return align_cursors(cursors_, cursors_.front().next()); }
  uint32_t next_candidate() { return stop() ? NO_MORE_DOCS : first_candidate(); }
  uint32_t candidate_at_least(uint32_t target) {
    // Unlike next_candidate, the lead jumps to target first; align_cursors then brings the other
    // cursors to it.
    return stop() ? NO_MORE_DOCS : align_cursors(cursors_, cursors_.front().advance(target));
  }
  // Whether the terms lie near enough on the candidate's positions.
  bool confirm() {
    // The spans view the cursors' current positions and are refreshed for each candidate before
    // testing.
    for (size_t i = 0; i < cursors_.size(); ++i) positions_[i] = cursors_[i].positions();
    return in_order_ ? span_near_in_order(positions_, slop_, pointers_)
                     : span_near_unordered(positions_, slop_, pointers_);
  }

  std::vector<PositionalPostingCursor> cursors_;  // query order; the first leads
  std::vector<std::span<const uint32_t>> positions_;
  std::vector<size_t> pointers_;
  uint32_t slop_;
  bool in_order_;
};

class SpanNearWeight final : public Weight {
 public:
  SpanNearWeight(std::string field, std::vector<std::string> terms, uint32_t slop, bool in_order)
      : field_(std::move(field)), terms_(std::move(terms)), slop_(slop), in_order_(in_order) {}

  Result<std::unique_ptr<ScorerSupplier>> scorer(const SegmentReader& segment) const override {
    KESA_ASSIGN_OR_RETURN(auto cursors, open_positional_cursors(segment, field_, terms_));
    if (!cursors) return std::unique_ptr<ScorerSupplier>();
    return ready(std::make_unique<SpanNearScorer>(std::move(*cursors), slop_, in_order_),
                 kSpanCost);
  }

 private:
  std::string field_;
  std::vector<std::string> terms_;
  uint32_t slop_;
  bool in_order_;
};

class SpanNotScorer final : public ConstantScorer {
 public:
  SpanNotScorer(std::unique_ptr<Scorer> include, std::unique_ptr<Scorer> exclude)
      : include_(std::move(include)), exclude_(std::move(exclude)) {
    // include must already sit on its first document; find then skips forward past any document
    // that exclude matches.
    doc_ = find(include_->doc());
  }
  uint32_t doc() const override { return doc_; }
  uint32_t next() override {
    if (doc_ == NO_MORE_DOCS) return doc_;
    return doc_ = stop() ? NO_MORE_DOCS : find(include_->next());
  }
  uint32_t advance(uint32_t target) override {
    if (doc_ >= target) return doc_;
    return doc_ = stop() ? NO_MORE_DOCS : find(include_->advance(target));
  }
  Result<void> status() const override {
    KESA_TRY(include_->status());
    return exclude_ ? exclude_->status() : Result<void>();
  }

 private:
  // A document that exclude matches is dropped whole, wherever its positions lie; exclude is
  // asked about include's documents only.
  uint32_t find(uint32_t doc) {
    // Each dropped document pulls include to its next one, so the loop ends on a kept document or
    // at NO_MORE_DOCS.
    while (doc != NO_MORE_DOCS && exclude_ && matches_doc(*exclude_, doc)) {
      doc = include_->next();
    }
    return doc;
  }

  std::unique_ptr<Scorer> include_;
  std::unique_ptr<Scorer> exclude_;  // null when exclude cannot match the segment
  uint32_t doc_ = NO_MORE_DOCS;
};

class SpanNotWeight final : public Weight {
 public:
  SpanNotWeight(std::unique_ptr<Weight> include, std::unique_ptr<Weight> exclude)
      : include_(std::move(include)), exclude_(std::move(exclude)) {}

  Result<std::unique_ptr<ScorerSupplier>> scorer(const SegmentReader& segment) const override {
    KESA_ASSIGN_OR_RETURN(std::unique_ptr<ScorerSupplier> include, include_->scorer(segment));
    // include is asked first, so a segment where it cannot match never opens exclude.
    if (!include) return std::unique_ptr<ScorerSupplier>();
    KESA_ASSIGN_OR_RETURN(std::unique_ptr<ScorerSupplier> exclude, exclude_->scorer(segment));
    // The cost is include's alone, since span_not can only return fewer of include's documents.
    const uint64_t cost = include->cost();
    std::unique_ptr<Scorer> exclude_scorer = exclude ? exclude->get() : nullptr;
    return ready(std::make_unique<SpanNotScorer>(include->get(), std::move(exclude_scorer)),
                 cost);
  }

 private:
  std::unique_ptr<Weight> include_;
  std::unique_ptr<Weight> exclude_;
};

}  // namespace

Result<std::optional<std::vector<PositionalPostingCursor>>> open_positional_cursors(
    const SegmentReader& segment, const std::string& field, std::span<const std::string> terms) {
  using Cursors = std::optional<std::vector<PositionalPostingCursor>>;
  const std::optional<FieldInfo> info = segment.field_id(field);
  if (!info) return Cursors();
  KESA_ASSIGN_OR_RETURN(const InvertedIndexReader* inverted, segment.inverted_index());
  std::vector<PositionalPostingCursor> cursors;
  cursors.reserve(terms.size());
  for (const std::string& term : terms) {
    KESA_ASSIGN_OR_RETURN(std::optional<PositionalPostingCursor> cursor,
                          inverted->positional_postings(info->field_id, term));
    // One missing term makes the whole result nullopt, and a term with zero documents counts as
    // missing.
    if (!cursor || cursor->doc_freq() == 0) return Cursors();
    cursors.push_back(std::move(*cursor));
  }
  return Cursors(std::move(cursors));
}

uint32_t align_cursors(std::span<PositionalPostingCursor> cursors, uint32_t doc) {
  // cursors[0] is already on doc, so checking starts at the second cursor; with one cursor doc is
  // returned as is.
  size_t i = 1;
  while (doc != NO_MORE_DOCS && i < cursors.size()) {
    const uint32_t landed = cursors[i].advance(doc);
    if (landed == doc) {
      ++i;
    } else if (landed == NO_MORE_DOCS) {
      return NO_MORE_DOCS;
    } else {
      // Example: lead on 5, cursor 1 lands on 5, cursor 2 on 8; the lead advances to at least 8,
      // say 9, and checking restarts at cursor 1 with 9.
      doc = cursors[0].advance(landed);
      i = 1;
    }
  }
  return doc;
}

Result<void> cursors_status(std::span<const PositionalPostingCursor> cursors) {
  for (const PositionalPostingCursor& cursor : cursors) KESA_TRY(cursor.status());
  return {};
}

bool span_near_in_order(std::span<const std::span<const uint32_t>> positions, uint32_t slop,
                        std::span<size_t> pointers) {
  // Pointers carry over between start positions: starts ascend, so each term's first position
  // beyond its predecessor only moves forward and no list is rescanned.
  std::fill(pointers.begin(), pointers.end(), 0);
  for (const uint32_t start : positions[0]) {
    uint32_t previous = start;
    uint64_t gaps = 0;
    for (size_t i = 1; i < positions.size(); ++i) {
      const std::span<const uint32_t> list = positions[i];
      size_t& at = pointers[i];
      while (at < list.size() && list[at] <= previous) ++at;
      // When a term has no position past its predecessor here, later starts, which only push the
      // chain further, cannot succeed either.
      if (at == list.size()) return false;
      // Gaps are the positions skipped between consecutive terms: positions 1, 3, 4 give
      // (3-1-1)+(4-3-1) = 1, a match for slop 1; the sum is 64-bit so it cannot wrap.
      gaps += uint64_t{list[at]} - previous - 1;
      previous = list[at];
    }
    if (gaps <= slop) return true;
  }
  return false;
}

bool span_near_unordered(std::span<const std::span<const uint32_t>> positions, uint32_t slop,
                         std::span<size_t> pointers) {
  std::fill(pointers.begin(), pointers.end(), 0);
  for (const std::span<const uint32_t> list : positions) {
    if (list.empty()) return false;  // only a corrupt list has a document without positions
  }
  // A window of terms + slop positions spans width from lowest to highest: three terms at slop 0
  // fit 4, 5, 6, since 6 - 4 = 2; 64-bit so a large slop cannot wrap.
  const uint64_t width = uint64_t{positions.size()} + slop - 1;
  while (true) {
    size_t smallest = 0;
    uint32_t low = positions[0][pointers[0]];
    uint32_t high = low;
    for (size_t i = 1; i < positions.size(); ++i) {
      const uint32_t position = positions[i][pointers[i]];
      if (position < low) {
        low = position;
        smallest = i;
      }
      high = std::max(high, position);
    }
    if (uint64_t{high} - low <= width) return true;
    // Only moving the lowest position can narrow the window; once that term has no later position,
    // no window can fit.
    if (++pointers[smallest] == positions[smallest].size()) return false;
  }
}

std::unique_ptr<Weight> make_span_term_weight(std::string field, std::string term) {
  return std::make_unique<SpanTermWeight>(std::move(field), std::move(term));
}

std::unique_ptr<Weight> make_span_near_weight(std::string field, std::vector<std::string> terms,
                                              uint32_t slop, bool in_order) {
  return std::make_unique<SpanNearWeight>(std::move(field), std::move(terms), slop, in_order);
}

std::unique_ptr<Weight> make_span_not_weight(std::unique_ptr<Weight> include,
                                             std::unique_ptr<Weight> exclude) {
  return std::make_unique<SpanNotWeight>(std::move(include), std::move(exclude));
}

}  // namespace kesa
