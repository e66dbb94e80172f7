// The final result of one aggregation and its JSON form. A result is a metric (an optional value
// and named extra numbers), a list of buckets (each with a key, a document count and the results
// of its sub-aggregations) or a list of hits. Plain values, owned by the search result; to_json
// builds the JSON the Python results show under "aggregations".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kesa/core/value.h"

namespace kesa {

struct NamedAggResult;

// The key of a "range" or "date_range" bucket: its bounds, each absent when open.
struct RangeKey {
  std::optional<double> from;
  std::optional<double> to;
  bool operator==(const RangeKey& other) const = default;
};

// A range, a text ("terms" over keywords, "filter", named filters) or a number (histograms,
// "terms" over numbers).
using BucketKey = std::variant<RangeKey, std::string, double>;

struct AggBucket {
  BucketKey key;
  uint64_t doc_count = 0;
  std::vector<NamedAggResult> sub;  // ascending name order
};

struct AggResult {
  struct Metric {
    std::optional<double> value;
    std::map<std::string, double> extras;  // empty for single-value metrics
  };
  struct Buckets {
    std::vector<AggBucket> buckets;
  };
  struct Hits {
    std::vector<Value> hits;
  };

  std::variant<Metric, Buckets, Hits> data;
};

struct NamedAggResult {
  std::string name;
  AggResult result;
};

// The result of that name in a list sorted by name, or null.
const AggResult* find_result(const std::vector<NamedAggResult>& results, std::string_view name);

// Metric: {"value": v} (null when absent or not finite), or, with extras, "value" only when
// present plus one member per extra. Buckets: {"buckets": [...]}, each bucket "key" (or "from"
// and "to" for a range), "doc_count" and one member per sub-aggregation. Hits:
// {"hits": {"hits": [...]}}.
Value to_json(const AggResult& result);
// An object from name to to_json of each result.
Value to_json(const std::vector<NamedAggResult>& results);

}  // namespace kesa
