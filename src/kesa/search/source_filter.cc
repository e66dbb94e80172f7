#include "kesa/search/source_filter.h"

#include <algorithm>
#include <utility>

namespace kesa {

namespace {

// The string elements of `value` when it is an array; other elements and other values give none.
std::vector<std::string> string_elements(const Value* value) {
  std::vector<std::string> names;
  if (value == nullptr || !value->is_array()) return names;
  for (const Value& element : value->as_array()) {
    if (element.is_string()) names.push_back(element.as_string());
  }
  return names;
}

bool contains(const std::vector<std::string>& names, const std::string& key) {
  return std::find(names.begin(), names.end(), key) != names.end();
}

}  // namespace

SourceFilter SourceFilter::from_request(const Value* source) {
  SourceFilter filter;
  if (source == nullptr) return filter;
  if (source->is_bool()) {
    if (!source->as_bool()) filter.mode_ = Mode::kNone;
  } else if (source->is_string()) {
    filter.mode_ = Mode::kIncludes;
    filter.includes_.push_back(source->as_string());
  } else if (source->is_array()) {
    filter.mode_ = Mode::kIncludes;
    filter.includes_ = string_elements(source);
  } else if (source->is_object()) {
    filter.mode_ = Mode::kIncludesExcludes;
    filter.includes_ = string_elements(source->find("includes"));
    filter.excludes_ = string_elements(source->find("excludes"));
  }
  return filter;
}

std::optional<Value> SourceFilter::apply(Value source) const {
  switch (mode_) {
    case Mode::kAll:
      return source;
    case Mode::kNone:
      return std::nullopt;
    case Mode::kIncludes:
    case Mode::kIncludesExcludes:
      break;
  }
  if (!source.is_object()) return std::nullopt;
  // Under the array form an empty include list keeps nothing; under the object form it keeps
  // every key that is not excluded.
  const bool include_all = mode_ == Mode::kIncludesExcludes && includes_.empty();
  std::vector<Member> kept;
  for (Member& member : source.as_object()) {
    if ((include_all || contains(includes_, member.key)) && !contains(excludes_, member.key)) {
      kept.push_back(std::move(member));
    }
  }
  return Value(Object::from_members(std::move(kept)));
}

std::vector<std::string> requested_fields(const Value* fields) { return string_elements(fields); }

}  // namespace kesa
