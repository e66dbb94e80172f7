// The execution contract every query kind implements. A Weight is built once per search from a
// parsed query and the snapshot; it is read-only and shared by the worker threads that score the
// segments. Per segment it gives a ScorerSupplier (whose cost lets conjunctions order their
// clauses) and from that a Scorer, which iterates the matching documents in increasing order and
// scores them with BM25 in 32-bit floats. Scorers belong to one thread and one segment.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kesa/core/result.h"
#include "kesa/core/value.h"
#include "kesa/segment/postings.h"

namespace kesa {

class SegmentReader;

// max_score() and block_max_score() of a scorer that knows no bound.
inline constexpr float kUnknownMaxScore = std::numeric_limits<float>::max();

class Scorer {
 public:
  virtual ~Scorer() = default;
  // The current document. A new scorer is already on its first document (or NO_MORE_DOCS).
  virtual uint32_t doc() const = 0;
  virtual uint32_t next() = 0;
  // Moves to the first document at least target; a scorer at or past target stays.
  virtual uint32_t advance(uint32_t target) = 0;
  virtual float score() = 0;
  // An upper bound of every score this scorer can produce.
  virtual float max_score() const { return kUnknownMaxScore; }
  // An upper bound of the scores from target to the end of the block holding target.
  virtual float block_max_score(uint32_t /*target*/) { return kUnknownMaxScore; }
  // An upper bound of the scores of the documents in [first, end): windowed collection bounds a
  // whole window with it. Scorers with block bounds combine the blocks the range overlaps.
  virtual float window_max_score(uint32_t /*first*/, uint32_t /*end*/) { return max_score(); }
  // Documents scoring at or below threshold are no longer wanted (a hint).
  virtual void set_min_competitive_score(float /*threshold*/) {}
  // True once the threshold made the scorer pass over documents that match, so that a count of
  // the documents it produced is only a lower bound of the matches.
  virtual bool pruned() const { return false; }
  // Corrupt segment bytes met while iterating stop the scorer as if exhausted; this reports them.
  virtual Result<void> status() const { return {}; }

  // Two-phase iteration, for scorers whose match test is costly (a phrase reads positions).
  // approximate_next() and approximate_advance() move over a superset of the matches, found
  // cheaply, leaving doc() on the candidate; matches() then tells whether the candidate
  // matches, and score() is valid only once it said so. A conjunction brings every clause's
  // approximation onto one document before confirming any, so the costly tests run only on
  // documents that pass every cheap one. By default the approximation is the exact iteration
  // and matches() is true; has_approximation() tells whether matches() must be asked at all.
  virtual bool has_approximation() const { return false; }
  virtual uint32_t approximate_next() { return next(); }
  virtual uint32_t approximate_advance(uint32_t target) { return advance(target); }
  virtual bool matches() { return true; }
};

// Whether `scorer` matches `doc`, moving it by its approximation and confirming only a
// candidate that lands on doc.
inline bool matches_doc(Scorer& scorer, uint32_t doc) {
  return scorer.approximate_advance(doc) == doc && scorer.matches();
}

class ScorerSupplier {
 public:
  virtual ~ScorerSupplier() = default;
  // Estimated number of matching documents.
  virtual uint64_t cost() const = 0;
  // The scorer; the supplier is consumed.
  virtual std::unique_ptr<Scorer> get() = 0;
};

// A supplier of a scorer that is already built, with its cost.
class ReadyScorerSupplier final : public ScorerSupplier {
 public:
  ReadyScorerSupplier(std::unique_ptr<Scorer> scorer, uint64_t cost)
      : scorer_(std::move(scorer)), cost_(cost) {}
  uint64_t cost() const override { return cost_; }
  std::unique_ptr<Scorer> get() override { return std::move(scorer_); }

 private:
  std::unique_ptr<Scorer> scorer_;
  uint64_t cost_;
};

// Receives the (document, score) pairs of one segment, in increasing document order.
class SegmentCollector {
 public:
  virtual ~SegmentCollector() = default;
  virtual void collect(uint32_t doc, float score) = 0;
  // A run of documents in increasing order with their scores: the same as collecting each in
  // turn, with one call for the run so that a collector can test them in a tight loop.
  virtual void collect_batch(const uint32_t* docs, const float* scores, size_t n) {
    for (size_t i = 0; i < n; ++i) collect(docs[i], scores[i]);
  }
  // Every document of [first, end) with the same score (match_all): the same as collecting each
  // in turn, in runs through collect_batch; a collector that can take a range whole overrides it.
  virtual void collect_range(uint32_t first, uint32_t end, float score);
  // The score a document must exceed to be wanted, read by collect_all to prune. A collector
  // that must count every match (an exact total) returns 0, which switches pruning off.
  virtual float min_competitive_score() const { return 0; }
  // Told by collect_all when pruning passed over matching documents, so that the count it
  // returns is only a lower bound.
  virtual void note_pruned() {}
  // The first document at or after target that the collector may still want: one that knows
  // the documents before it cannot enter its result returns a later one (NO_MORE_DOCS when
  // none can), and the caller may pass over those in between. Asked at most once per run of
  // documents, not per document. The collector itself keeps track of what it passed over.
  virtual uint32_t competitive_doc(uint32_t target) { return target; }
};

struct Explanation {
  float value = 0;
  std::string description;
  std::vector<Explanation> details;
};

// {"description", "details", "value"}: value null when not finite.
Value explanation_to_json(const Explanation& explanation);

class Weight {
 public:
  virtual ~Weight() = default;
  // Null when the segment cannot match; an error only for corrupt segment bytes.
  virtual Result<std::unique_ptr<ScorerSupplier>> scorer(const SegmentReader& segment) const = 0;
  // True only for match_all.
  virtual bool matches_all() const { return false; }
  // Feeds every matching document of the segment with its score to `collector` and returns how
  // many it fed, or nullopt to decline (the caller then iterates a scorer).
  virtual Result<std::optional<uint64_t>> collect_all(const SegmentReader& /*segment*/,
                                                      SegmentCollector& /*collector*/,
                                                      uint32_t /*segment_ordinal*/) const {
    return std::optional<uint64_t>();
  }
  // Never fails: errors become zero-valued explanations.
  virtual Explanation explain(const SegmentReader& segment, uint32_t doc) const;
};

}  // namespace kesa
