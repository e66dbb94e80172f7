// The engine-side result of one search, which the Python result objects wrap: the page of hits
// in rank order, the total with its relation, optional aggregation results, the request's query
// (for explanations) and the snapshot the search ran on, kept alive so that stored sources can
// be read later, after further writes or after the index is gone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kesa/core/value.h"
#include "kesa/query/query.h"
#include "kesa/scoring/hit.h"
#include "kesa/scoring/search_snapshot.h"

namespace kesa {

struct Hit {
  uint64_t segment_id = 0;
  uint32_t doc = 0;  // local to the segment
  float score = 0;
  std::optional<std::vector<SortValue>> sort_values;  // sorted searches only
};

struct SearchResult {
  std::vector<Hit> hits;
  uint64_t total = 0;
  bool total_is_lower_bound = false;  // relation "gte" instead of "eq"
  std::optional<Value> aggregations;  // by name; absent when not computed
  std::shared_ptr<const Query> query;
  std::shared_ptr<const SearchSnapshot> snapshot;
};

}  // namespace kesa
