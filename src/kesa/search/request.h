// SearchRequest: a search body split into its parts (query, paging, sort, collapse, rescore,
// nearest-neighbour search, aggregations, total-hits policy, and the shaping of each hit's
// "_source" and "fields"), as parse_request reads it from the JSON value the caller hands over.
// A plain value; the parsed queries are shared read-only, so a result can keep the query after
// the request is gone. Parsing is linear in the body's size.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kesa/agg/definition.h"
#include "kesa/core/result.h"
#include "kesa/core/value.h"
#include "kesa/query/query.h"
#include "kesa/scoring/hit.h"
#include "kesa/search/highlight.h"
#include "kesa/search/source_filter.h"

namespace kesa {

// The page size of a search whose caller gives none.
inline constexpr uint64_t kDefaultPageSize = 10;

// How the total hit count is reported: counted exactly (the default), not at all, or exactly up
// to a limit.
struct TrackTotalHits {
  enum class Mode : uint8_t { kExact, kOff, kAtMost };
  Mode mode = Mode::kExact;
  uint64_t limit = 0;  // kAtMost only

  static TrackTotalHits exact() { return {}; }
  static TrackTotalHits off() { return {Mode::kOff, 0}; }
  static TrackTotalHits at_most(uint64_t limit) { return {Mode::kAtMost, limit}; }
  bool operator==(const TrackTotalHits& other) const = default;
};

struct KnnRequest {
  std::string field;
  std::vector<float> query_vector;
  uint64_t k = 10;
  uint64_t num_candidates = 20;
};

enum class RescoreMode : uint8_t { kTotal, kMultiply, kAvg, kMax, kMin };

struct RescoreRequest {
  std::shared_ptr<const Query> query;
  uint64_t window_size = 10;
  float query_weight = 1.0f;
  float rescore_query_weight = 1.0f;
  RescoreMode score_mode = RescoreMode::kTotal;
};

struct SearchRequest {
  TrackTotalHits track_total_hits;
  // The request's aggregations ("aggs", else "aggregations"), parsed; absent when not asked.
  std::optional<std::vector<NamedAggregation>> aggregations;
  std::optional<KnnRequest> knn;
  std::optional<std::vector<SortSpec>> sort;
  std::optional<std::string> collapse;  // the collapse field
  std::optional<std::vector<SortValue>> search_after;
  std::shared_ptr<const Query> query;  // null: no query
  std::optional<RescoreRequest> rescore;
  uint64_t size = 0;
  uint64_t from = 0;
  // Which part of each hit's stored source the result shows, and which fields' column values.
  SourceFilter source_filter;
  std::vector<std::string> fields;
  // Documents scoring below it are neither hits nor counted.
  std::optional<float> min_score;
  // Hits and the total keep only the matches of this filter; aggregations see every match.
  std::shared_ptr<const Query> post_filter;
  std::optional<HighlightRequest> highlight;
};

// Reads a search body. An object with any request key ("query", "knn", "aggs", "aggregations",
// "size", "from", "sort", "search_after", "collapse", "track_total_hits", "rescore",
// "min_score", "post_filter", "highlight") is a body, and a body with a key no part of the
// search reads is an InvalidQuery naming it;
// anything else is a bare query searched with `default_size` hits. "_source" and "fields" are
// read from any object, body or not. Keys of the wrong type fall back to their defaults; query
// and aggregation parse errors and malformed knn requests are InvalidQuery (an unknown
// aggregation type is UnsupportedQuery).
[[nodiscard]] Result<SearchRequest> parse_request(const Value& body, uint64_t default_size);

// Reads the query clause that count and delete_by_query take, as a body's "query" value: one
// level of {"query": ...} wrapping is removed. Parse errors are InvalidQuery.
[[nodiscard]] Result<std::shared_ptr<const Query>> parse_query_clause(const Value& query);

}  // namespace kesa
