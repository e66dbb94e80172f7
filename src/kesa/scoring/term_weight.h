// TermWeight: the weight of one term in one field, which every text and keyword match reduces
// to. It holds the index-wide statistics (document count, the term's document frequency, the
// field's average length) and builds per segment a BM25 scorer: over block-encoded postings with per-block score bounds taken from
// the skip entries (so MaxScore can skip whole blocks), or over positional postings with one bound
// for the whole list. In filter mode every match scores 1.0. Immutable and shared by the threads
// that score segments; scorers belong to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kesa/scoring/bm25.h"
#include "kesa/scoring/search_snapshot.h"
#include "kesa/scoring/weight.h"
#include "kesa/segment/postings.h"

namespace kesa {

// A term's postings in one segment with what scores them, for bulk paths that drive the cursor
// themselves. scoring is nullopt in filter mode (every match scores 1.0).
struct ScoredTermPostings {
  DocPostingCursor cursor;
  uint32_t doc_freq = 0;
  std::optional<Bm25TermScoring> scoring;

  float score(uint32_t doc, uint32_t freq) const {
    return scoring ? scoring->score(doc, freq) : 1.0f;
  }
};

class TermWeight final : public Weight {
 public:
  // doc_count is the number of documents of every segment and doc_freq the number of them
  // holding the term (both deleted documents included); avgdl the field's average length (0 when
  // the field has no norms anywhere).
  TermWeight(std::string field, std::string term, uint64_t doc_count, uint64_t doc_freq,
             float avgdl, bool filter_mode);
  // The same with the term's place in each segment already found (`statistics.doc_freq` is
  // then the document frequency).
  TermWeight(std::string field, std::string term, uint64_t doc_count, TermStatistics statistics,
             float avgdl, bool filter_mode);
  // The statistics taken from the snapshot.
  static std::unique_ptr<TermWeight> create(const SearchSnapshot& snapshot, std::string field,
                                            std::string term, bool filter_mode);

  const std::string& field() const { return field_; }
  const std::string& term() const { return term_; }
  uint64_t doc_count() const { return doc_count_; }
  uint64_t doc_freq() const { return doc_freq_; }
  float avgdl() const { return avgdl_; }
  bool filter_mode() const { return filter_mode_; }

  Result<std::unique_ptr<ScorerSupplier>> scorer(const SegmentReader& segment) const override;
  // The term's postings in the segment; nullopt when the segment does not hold the term.
  Result<std::optional<ScoredTermPostings>> postings(const SegmentReader& segment) const;
  // Walks the postings straight into the collector, without a scorer object.
  Result<std::optional<uint64_t>> collect_all(const SegmentReader& segment,
                                              SegmentCollector& collector,
                                              uint32_t segment_ordinal) const override;
  Explanation explain(const SegmentReader& segment, uint32_t doc) const override;

 private:
  std::string field_;
  std::string term_;
  uint64_t doc_count_;
  uint64_t doc_freq_;
  float idf_;  // from doc_count and doc_freq, once per search
  TermStatistics statistics_;  // per segment where the term lies, when known
  float avgdl_;
  bool filter_mode_;
};

}  // namespace kesa
