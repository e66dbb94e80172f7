/*
 * Turns finished aggregation results into Value trees and looks up a named result in a sorted
 * list. to_json dispatches on the result variant: metrics go through metric_json, bucket lists
 * through bucket_json, which calls back into to_json for each bucket's sub-aggregations, and hits
 * are wrapped in two "hits" objects. NaN and infinite numbers become null along the way.
 */
#include "kesa/agg/result.h"

#include <algorithm>
#include <cmath>

namespace kesa {

namespace {

// JSON has no NaN or infinity, so such values are written as null instead.
Value number_or_null(double value) { return std::isfinite(value) ? Value(value) : Value(); }

Value metric_json(const AggResult::Metric& metric) {
  Object object;
  if (metric.extras.empty()) {
    object.insert_or_assign("value", metric.value ? number_or_null(*metric.value) : Value());
    return object;
  }
  if (metric.value) object.insert_or_assign("value", number_or_null(*metric.value));
  // Extras are inserted after "value", so an extra with that name would replace it.
  for (const auto& [name, number] : metric.extras) {
    object.insert_or_assign(name, number_or_null(number));
  }
  return object;
}

Value bucket_json(const AggBucket& bucket) {
  Object object;
  if (const auto* range = std::get_if<RangeKey>(&bucket.key)) {
    // Each side of a range key is written only when bounded, so a range open below gets no "from"
    // member.
    if (range->from) object.insert_or_assign("from", number_or_null(*range->from));
    if (range->to) object.insert_or_assign("to", number_or_null(*range->to));
  } else if (const auto* text = std::get_if<std::string>(&bucket.key)) {
    object.insert_or_assign("key", *text);
  } else {
    // double is the only remaining alternative, so std::get cannot throw here.
    object.insert_or_assign("key", number_or_null(std::get<double>(bucket.key)));
  }
  object.insert_or_assign("doc_count", bucket.doc_count);
  for (const NamedAggResult& sub : bucket.sub) {
    object.insert_or_assign(sub.name, to_json(sub.result));
  }
  return object;
}

}  // namespace

const AggResult* find_result(const std::vector<NamedAggResult>& results, std::string_view name) {
  // The binary search needs results sorted ascending by name under the same < as this comparator;
  // with duplicate names it finds the first one. The pointer stays valid only while the vector is
  // unchanged.
  auto it = std::lower_bound(
      results.begin(), results.end(), name,
      [](const NamedAggResult& result, std::string_view key) { return result.name < key; });
  return it != results.end() && it->name == name ? &it->result : nullptr;
}

Value to_json(const AggResult& result) {
  if (const auto* metric = std::get_if<AggResult::Metric>(&result.data)) {
    return metric_json(*metric);
  }
  if (const auto* buckets = std::get_if<AggResult::Buckets>(&result.data)) {
    Array list;
    list.reserve(buckets->buckets.size());
    for (const AggBucket& bucket : buckets->buckets) list.push_back(bucket_json(bucket));
    Object object;
    object.insert_or_assign("buckets", std::move(list));
    return object;
  }
  Object inner;
  // Copies the hit values into a new Array.
  inner.insert_or_assign("hits", Array(std::get<AggResult::Hits>(result.data).hits));
  Object object;
  object.insert_or_assign("hits", std::move(inner));
  return object;
}

Value to_json(const std::vector<NamedAggResult>& results) {
  Object object;
  // A repeated name replaces the earlier entry, since insert_or_assign overwrites it.
  for (const NamedAggResult& named : results) {
    object.insert_or_assign(named.name, to_json(named.result));
  }
  return object;
}

}  // namespace kesa
