// The engine-side result of one search, which the Python result objects wrap: the page of hits
// in rank order, the total with its relation, optional aggregation results, the request's query
// (for explanations), how the request shapes each hit ("_source" and "fields"), and the snapshot
// the search ran on, kept alive so that stored sources can be read later, after further writes
// or after the index is gone. Read-only once returned; its readers may run on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kesa/agg/result.h"
#include "kesa/core/result.h"
#include "kesa/core/value.h"
#include "kesa/query/query.h"
#include "kesa/scoring/hit.h"
#include "kesa/scoring/search_snapshot.h"
#include "kesa/scoring/weight.h"
#include "kesa/search/highlight.h"
#include "kesa/search/source_filter.h"

namespace kesa {

struct Hit {
  uint64_t segment_id = 0;
  uint32_t doc = 0;  // local to the segment
  float score = 0;
  std::optional<std::vector<SortValue>> sort_values;  // sorted searches only
  // {name: {"hits": ...}} of the nested queries that asked for inner hits; absent when the hit
  // has none (attach_inner_hits).
  std::optional<Value> inner_hits = std::nullopt;
};

// The request's query compiled once, on the first explanation a reader asks for, and shared by
// the explanations of every hit of the result. A search that nobody explains never compiles it.
class ExplainWeight {
 public:
  // The weight, or null when it cannot be built (no query); built on the first call.
  const Weight* get(const Query* query, const SearchSnapshot& snapshot) const;

 private:
  mutable std::once_flag once_;
  mutable std::unique_ptr<Weight> weight_;
};

struct SearchResult {
  std::vector<Hit> hits;
  uint64_t total = 0;
  bool total_is_lower_bound = false;  // relation "gte" instead of "eq"
  // The final aggregation results in ascending name order; absent when the request asked for
  // none. Kept as results: aggregations_json() builds their JSON when it is first wanted.
  std::optional<std::vector<NamedAggResult>> aggregations;
  // Instead of `aggregations`, when the search was asked for them: the encoded per-segment
  // partials, to be merged with those of other indexes (merge_aggregation_partials).
  std::optional<std::string> aggregation_partials;
  std::shared_ptr<const Query> query;
  std::shared_ptr<const SearchSnapshot> snapshot;
  SourceFilter source_filter;      // the request's "_source"
  std::vector<std::string> fields;  // the request's "fields"
  std::optional<HighlightRequest> highlight;  // the request's "highlight"
  // `query` compiled for explanations on first use; copies of the result share it.
  std::shared_ptr<const ExplainWeight> explain_weight = std::make_shared<ExplainWeight>();

  // Whether hits show a "_source" at all (the request did not turn it off).
  bool shows_source() const { return source_filter.mode() != SourceFilter::Mode::kNone; }
  // The hit's stored source, filtered by source_filter; nullopt when nothing is shown or the
  // document has no stored source. A source that does not parse is IndexCorrupted: the bytes
  // came from the index file.
  Result<std::optional<Value>> source(const Hit& hit) const;
  // {field: column value} of the requested fields that have a value for the hit's document, in
  // request order; nullopt when none has. Errors are corrupt column bytes.
  Result<std::optional<Value>> field_values(const Hit& hit) const;
  // The _id of the hit's document, read from its segment's "_id" column; nullopt for a document
  // without one (a nested child). Errors are corrupt column bytes.
  Result<std::optional<std::string>> id(const Hit& hit) const;
  // The hit's sort values as an array of result values; nullopt for a search without a sort.
  std::optional<Value> sort_values(const Hit& hit) const;
  // {field: [fragments]} for a request with "highlight" (computed on each call, from the stored
  // source); nullopt without one. Errors are corrupt stored sources.
  Result<std::optional<Value>> highlight_of(const Hit& hit) const;
  // The hit's score explanation as {"description", "details", "value"}; nullopt when it cannot
  // be built: no query, a weight that does not compile, a segment not in the snapshot. Computed
  // on each call; the query is compiled on the first call only.
  std::optional<Value> explanation(const Hit& hit) const;
  // Whether explanation(hit) has a value, without computing it.
  bool has_explanation(const Hit& hit) const;
  // {name: result} of the aggregations; nullopt when the request asked for none.
  std::optional<Value> aggregations_json() const;
};

}  // namespace kesa
