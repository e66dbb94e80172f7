// AnalysisSettings: the custom analysis definitions exactly as the user wrote them, kept so that
// they can be persisted with the index metadata and rebuilt into a registry on open. Plain value.
#pragma once

#include "kesa/core/result.h"
#include "kesa/core/value.h"

namespace kesa {

struct AnalysisSettings {
  Object char_filter;  // name -> definition
  Object tokenizer;
  Object filter;
  Object analyzer;

  // Reads the value found under "analysis". Fails with "analysis must be an object" when it is
  // not an object; each of the four maps is taken when its value is an object, else left empty.
  static Result<AnalysisSettings> from_json(const Value& analysis);
  // An object holding each non-empty map under its key; from_json reads it back unchanged.
  Value to_json() const;

  bool empty() const {
    return char_filter.empty() && tokenizer.empty() && filter.empty() && analyzer.empty();
  }
  bool operator==(const AnalysisSettings& other) const = default;
};

}  // namespace kesa
