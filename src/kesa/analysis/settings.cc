/*
 * Converts the "analysis" JSON value to and from AnalysisSettings. from_json copies each of the
 * four definition maps, treating a missing or non-object entry as empty, and to_json writes back
 * only the non-empty maps.
 */
#include "kesa/analysis/settings.h"

#include <string_view>

namespace kesa {

namespace {

Object object_or_empty(const Value& analysis, std::string_view key) {
  const Value* value = analysis.find(key);
  // A key holding a non-object value, such as a number, is dropped silently instead of failing the
  // read.
  if (value == nullptr || !value->is_object()) return {};
  return value->as_object();
}

}  // namespace

Result<AnalysisSettings> AnalysisSettings::from_json(const Value& analysis) {
  if (!analysis.is_object()) return Error::invalid_query("analysis must be an object");
  AnalysisSettings settings;
  settings.char_filter = object_or_empty(analysis, "char_filter");
  settings.tokenizer = object_or_empty(analysis, "tokenizer");
  settings.filter = object_or_empty(analysis, "filter");
  settings.analyzer = object_or_empty(analysis, "analyzer");
  return settings;
}

Value AnalysisSettings::to_json() const {
  Object out;
  if (!char_filter.empty()) out.insert_or_assign("char_filter", char_filter);
  if (!tokenizer.empty()) out.insert_or_assign("tokenizer", tokenizer);
  if (!filter.empty()) out.insert_or_assign("filter", filter);
  if (!analyzer.empty()) out.insert_or_assign("analyzer", analyzer);
  return out;
}

}  // namespace kesa
