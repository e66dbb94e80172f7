/*
 * Reads each hit's shown data on demand from the snapshot the result keeps: the stored source
 * parsed as JSON and then filtered, highlights built from that source and the query, column values
 * of the requested fields, the "_id" column value, a score explanation and the sort values. Each
 * per-hit reader first finds the hit's segment by id in the snapshot. A null snapshot or an
 * unknown segment gives nullopt, not an error. Errors come only from unreadable index bytes. The
 * explanation weight is compiled once and shared by every hit and every copy of the result.
 */
#include "kesa/search/search_result.h"

#include <utility>

#include "kesa/core/json.h"
#include "kesa/query/create_weight.h"
#include "kesa/scoring/sort.h"
#include "kesa/segment/reader.h"

namespace kesa {

namespace {

// The hit's whole stored document; nullopt when it has none. A source that does not parse is
// IndexCorrupted: the bytes came from the index file.
Result<std::optional<Value>> stored_source(const SearchSnapshot* snapshot, const Hit& hit) {
  // A hit whose segment is not in the snapshot has no source rather than an error.
  const SegmentReader* segment = snapshot == nullptr ? nullptr : snapshot->segment(hit.segment_id);
  if (segment == nullptr) return std::optional<Value>();
  KESA_ASSIGN_OR_RETURN(std::optional<std::string> text, segment->get_source(hit.doc));
  if (!text) return std::optional<Value>();
  Result<Value> parsed = parse_json(*text);
  if (!parsed.ok()) {
    return Error::index_corrupted("stored source of document " + std::to_string(hit.doc) +
                                  " in segment " + std::to_string(hit.segment_id) + ": " +
                                  parsed.error().message());
  }
  return std::optional<Value>(std::move(parsed).value());
}

}  // namespace

Result<std::optional<Value>> SearchResult::source(const Hit& hit) const {
  // Checking this first means a request with "_source" turned off never reads or parses stored
  // bytes.
  if (!shows_source()) return std::optional<Value>();
  KESA_ASSIGN_OR_RETURN(std::optional<Value> stored, stored_source(snapshot.get(), hit));
  if (!stored) return std::optional<Value>();
  return source_filter.apply(std::move(*stored));
}

Result<std::optional<Value>> SearchResult::highlight_of(const Hit& hit) const {
  if (!highlight) return std::optional<Value>();
  KESA_ASSIGN_OR_RETURN(std::optional<Value> stored, stored_source(snapshot.get(), hit));
  // With highlighting asked for, a document without stored source, or a request without a query,
  // still gets an empty object rather than nullopt.
  if (!stored || query == nullptr) return std::optional<Value>(Value(Object()));
  return std::optional<Value>(highlight_document(*highlight, *query, *snapshot, *stored));
}

Result<std::optional<Value>> SearchResult::field_values(const Hit& hit) const {
  const SegmentReader* segment = snapshot == nullptr ? nullptr : snapshot->segment(hit.segment_id);
  if (fields.empty() || segment == nullptr) return std::optional<Value>();
  std::vector<Member> found;
  for (const std::string& name : fields) {
    const std::optional<FieldInfo> field = segment->field_id(name);
    // Names unknown to this segment, or without a column, are skipped, so a field can appear for
    // some hits and not others.
    if (!field) continue;
    KESA_ASSIGN_OR_RETURN(std::optional<Column> column, segment->column(field->field_id));
    if (!column) continue;
    // Only documents with a value are listed: with fields ["a", "b"] and only "b" set, the result
    // is {"b": ...}.
    if (std::optional<Value> value = column->value(hit.doc)) {
      found.push_back(Member{name, std::move(*value)});
    }
  }
  // A result with no requested values gives nullopt, not an empty object.
  if (found.empty()) return std::optional<Value>();
  return std::optional<Value>(Value(Object::from_members(std::move(found))));
}

Result<std::optional<std::string>> SearchResult::id(const Hit& hit) const {
  const SegmentReader* segment = snapshot == nullptr ? nullptr : snapshot->segment(hit.segment_id);
  if (segment == nullptr) return std::optional<std::string>();
  const std::optional<FieldInfo> field = segment->field_id(kIdField);
  if (!field) return std::optional<std::string>();
  // The segment caches the column (its dictionary is built once), so a page reads each id once.
  KESA_ASSIGN_OR_RETURN(std::shared_ptr<const Column> column,
                        segment->shared_column(field->field_id));
  if (!column) return std::optional<std::string>();
  const std::optional<std::string_view> id = column->get_string(hit.doc);
  if (!id) return std::optional<std::string>();
  return std::optional<std::string>(std::string(*id));
}

const Weight* ExplainWeight::get(const Query* query, const SearchSnapshot& snapshot) const {
  // The lambda runs at most once, even across threads. When the query is null or create_weight
  // fails, weight_ stays null and is never retried. Queries passed on later calls are ignored.
  std::call_once(once_, [&] {
    if (query == nullptr) return;
    Result<std::unique_ptr<Weight>> weight = create_weight(*query, snapshot, false);
    if (weight.ok()) weight_ = std::move(weight).value();
  });
  return weight_.get();
}

bool SearchResult::has_explanation(const Hit& hit) const {
  if (query == nullptr || snapshot == nullptr || snapshot->segment(hit.segment_id) == nullptr) {
    return false;
  }
  // This call compiles the weight on first use, so checking alone can pay the compile cost.
  return explain_weight->get(query.get(), *snapshot) != nullptr;
}

std::optional<Value> SearchResult::explanation(const Hit& hit) const {
  if (!has_explanation(hit)) return std::nullopt;
  const Weight* weight = explain_weight->get(query.get(), *snapshot);
  // has_explanation has just proven that the weight and the segment both exist, so neither is null
  // here.
  return explanation_to_json(weight->explain(*snapshot->segment(hit.segment_id), hit.doc));
}

std::optional<Value> SearchResult::sort_values(const Hit& hit) const {
  if (!hit.sort_values) return std::nullopt;
  Array values;
  values.reserve(hit.sort_values->size());
  for (const SortValue& value : *hit.sort_values) values.push_back(sort_value_to_value(value));
  return Value(std::move(values));
}

std::optional<Value> SearchResult::aggregations_json() const {
  if (!aggregations) return std::nullopt;
  // The JSON is rebuilt from the kept results on each call.
  return to_json(*aggregations);
}

}  // namespace kesa
