// Weights of the term-level queries, which match exact terms or stored values without analysing
// query text: terms (a should-only bool of BM25 term weights), prefix, range over a numeric
// column, exists, match_all, match_none, and the term expansions of wildcard, regexp and fuzzy.
// A single term is the scoring layer's TermWeight. Weights are immutable and shared by the
// threads that score segments.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kesa/core/result.h"
#include "kesa/scoring/search_snapshot.h"
#include "kesa/scoring/weight.h"

namespace kesa {

// Base of the scorers whose every match scores 1.0. Once a collector says that only scores above
// 1.0 are wanted, no later document can qualify: the scorer ends and reports that it passed over
// matches, so a top-k search that may prune stops after k documents instead of scanning on.
// `Base` is Scorer, or a TwoPhaseScorer for a constant scorer with a costly match test.
template <typename Base>
class ConstantScoring : public Base {
 public:
  float score() override { return 1.0f; }
  float max_score() const override { return 1.0f; }
  float block_max_score(uint32_t) override { return 1.0f; }
  void set_min_competitive_score(float threshold) override {
    if (threshold >= 1.0f) exhausted_ = true;
  }
  bool pruned() const override { return pruned_; }

 protected:
  // Called by next() and advance(): true when the scorer must stop here.
  bool stop() {
    if (exhausted_) pruned_ = true;
    return exhausted_;
  }

 private:
  bool exhausted_ = false;
  bool pruned_ = false;
};

using ConstantScorer = ConstantScoring<Scorer>;

// A scorer over an ascending list of documents computed up front; every document scores 1.0.
class DocListScorer final : public ConstantScorer {
 public:
  explicit DocListScorer(std::vector<uint32_t> docs) : docs_(std::move(docs)) {}
  uint32_t doc() const override { return at_ < docs_.size() ? docs_[at_] : NO_MORE_DOCS; }
  uint32_t next() override;
  uint32_t advance(uint32_t target) override;

 private:
  std::vector<uint32_t> docs_;
  size_t at_ = 0;
};

// Walks documents 0 .. doc_count-1 and stops on those for which `test` holds; scores 1.0.
template <typename Test>
class PredicateScorer final : public ConstantScorer {
 public:
  PredicateScorer(uint32_t doc_count, Test test) : doc_count_(doc_count), test_(std::move(test)) {
    seek(0);
  }
  uint32_t doc() const override { return doc_; }
  uint32_t next() override { return stop() ? doc_ = NO_MORE_DOCS : seek(doc_ + 1); }
  uint32_t advance(uint32_t target) override {
    if (target <= doc_) return doc_;
    return stop() ? doc_ = NO_MORE_DOCS : seek(target);
  }

 private:
  uint32_t seek(uint32_t from) {
    // A test that can find its next match itself skips documents faster than asking each.
    if constexpr (requires(Test& t) { t.first_match(from, doc_count_); }) {
      return doc_ = test_.first_match(from, doc_count_);
    }
    for (uint32_t d = from; d < doc_count_; ++d) {
      if (test_(d)) return doc_ = d;
    }
    return doc_ = NO_MORE_DOCS;
  }
  uint32_t doc_count_;
  Test test_;
  uint32_t doc_ = NO_MORE_DOCS;
};

// A should-only bool of one term weight per term: how terms, wildcard, regexp and fuzzy score.
std::unique_ptr<Weight> make_terms_weight(const SearchSnapshot& snapshot, const std::string& field,
                                          const std::vector<std::string>& terms,
                                          bool filter_mode);
// The weight of a term expansion: make_terms_weight, or match_none when nothing expanded.
std::unique_ptr<Weight> make_expanded_terms_weight(const SearchSnapshot& snapshot,
                                                   const std::string& field,
                                                   const std::vector<std::string>& terms,
                                                   bool filter_mode);

// Per segment, every term of the field starting with the prefix, each matching document
// scoring 1.0 per term it contains.
std::unique_ptr<Weight> make_prefix_weight(std::string field, std::string prefix);

// Every document of every segment, nested children included.
std::unique_ptr<Weight> make_match_all_weight();
// No document.
std::unique_ptr<Weight> make_match_none_weight();

struct RangeBounds {
  std::optional<double> gte, gt, lte, lt;
};
// Documents whose numeric column value lies within the bounds (integers compared as doubles);
// segments whose column min/max exclude the range are skipped. Scores 1.0.
std::unique_ptr<Weight> make_range_weight(std::string field, RangeBounds bounds);

// Documents whose norm byte for the field is non-zero; for a field without norms (numbers,
// booleans, dates), documents whose column has a value. Scores 1.0.
std::unique_ptr<Weight> make_exists_weight(std::string field);

// Byte patterns: "?" one byte, "*" any run of bytes; the whole term must match.
bool wildcard_matches(std::string_view pattern, std::string_view term);
// Literal prefix of a wildcard pattern: the part before the first "?" or "*".
std::string_view wildcard_literal_prefix(std::string_view pattern);
// Byte Levenshtein distance (no transpositions); UINT32_MAX when the lengths differ by 256+.
uint32_t byte_levenshtein(std::string_view a, std::string_view b);

// The expansions of wildcard, regexp and fuzzy queries: distinct terms of the field in snapshot
// order (segments in order, each dictionary in byte order). A regexp that does not compile is the
// error "invalid regexp pattern: {}".
Result<std::vector<std::string>> expand_wildcard(const SearchSnapshot& snapshot,
                                                 std::string_view field,
                                                 std::string_view pattern);
Result<std::vector<std::string>> expand_regexp(const SearchSnapshot& snapshot,
                                               std::string_view field, std::string_view pattern);
Result<std::vector<std::string>> expand_fuzzy(const SearchSnapshot& snapshot,
                                              std::string_view field, std::string_view value,
                                              uint64_t fuzziness);

}  // namespace kesa
