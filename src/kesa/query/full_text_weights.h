// Weights of the queries that analyse their text: match, multi_match and match_bool_prefix
// become term, prefix and boolean weights over the tokens; match_phrase becomes a PhraseWeight,
// which matches the tokens at consecutive positions and scores a match by BM25 as one
// occurrence of the phrase, its idf the sum of the terms' idfs. Weights are immutable and shared
// by the threads that score segments; a phrase scorer belongs to one thread and reuses its
// cursors' position buffers from document to document.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kesa/core/result.h"
#include "kesa/query/query.h"
#include "kesa/scoring/search_snapshot.h"
#include "kesa/scoring/weight.h"

namespace kesa {

class AnalyzerRegistry;

// The built-in analyzers alone, which match_bool_prefix analyses with whatever the index
// defines. Built once, then shared read-only by every search.
const AnalyzerRegistry& builtin_analyzers();

// The token texts of `text`, in order with duplicates, analysed by the query's analyzer, else
// the field's search_analyzer, else its analyzer, else "standard"; unknown names mean "standard".
std::vector<std::string> analyze_query_text(const SearchSnapshot& snapshot,
                                            const std::string& field,
                                            const std::optional<std::string>& analyzer,
                                            const std::string& text);

class PhraseWeight final : public Weight {
 public:
  // terms holds at least two terms, in phrase order. idf is the sum of the terms' index-wide
  // idfs; avgdl the field's average length (0 when it has no norms anywhere). slop: how far the
  // terms may move (0: consecutive positions).
  PhraseWeight(std::string field, std::vector<std::string> terms, float idf, float avgdl,
               uint32_t slop = 0);

  Result<std::unique_ptr<ScorerSupplier>> scorer(const SegmentReader& segment) const override;

 private:
  std::string field_;
  std::vector<std::string> terms_;
  float idf_;
  float avgdl_;
  uint32_t slop_;
};

// The compiled forms of the analysed queries. filter_mode reaches the term weights they build;
// in filter mode a phrase scores every match 1.0, like them.
Result<std::unique_ptr<Weight>> create_match_weight(const Query::Match& match,
                                                    const SearchSnapshot& snapshot,
                                                    bool filter_mode);
Result<std::unique_ptr<Weight>> create_multi_match_weight(const Query::MultiMatch& multi,
                                                          const SearchSnapshot& snapshot,
                                                          bool filter_mode);
Result<std::unique_ptr<Weight>> create_match_bool_prefix_weight(
    const Query::MatchBoolPrefix& query, const SearchSnapshot& snapshot, bool filter_mode);
Result<std::unique_ptr<Weight>> create_match_phrase_weight(const Query::MatchPhrase& phrase,
                                                           const SearchSnapshot& snapshot,
                                                           bool filter_mode);

}  // namespace kesa
