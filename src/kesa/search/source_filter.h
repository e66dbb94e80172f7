// SourceFilter: which top-level keys of a stored source a search hit shows under "_source", read
// from the request's "_source" value. Matching is exact and case-sensitive on top-level keys only
// (no wildcards, no dotted paths). A plain value; applying it copies the kept members.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kesa/core/value.h"

namespace kesa {

class SourceFilter {
 public:
  enum class Mode { kAll, kNone, kIncludes, kIncludesExcludes };

  SourceFilter() = default;

  // From the request's "_source" value; null for an absent key. false selects no source, a
  // string or an array names the included keys, an object gives "includes" and "excludes"
  // arrays; anything else (true, null, a number) keeps the whole source.
  static SourceFilter from_request(const Value* source);

  Mode mode() const { return mode_; }

  // The filtered source, or nullopt when nothing is shown: under kNone, and under includes or
  // excludes when the source is not an object.
  std::optional<Value> apply(Value source) const;

 private:
  Mode mode_ = Mode::kAll;
  std::vector<std::string> includes_;
  std::vector<std::string> excludes_;
};

// The field names of the request's "fields" array (string elements only); empty when the key is
// absent or not an array.
std::vector<std::string> requested_fields(const Value* fields);

}  // namespace kesa
