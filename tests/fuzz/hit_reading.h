// Reads everything a caller can read from a search result (each hit's source, id, sort values,
// fields and highlight, and the aggregations), so that damaged or unusual data reaches every
// decoder behind the result.
#pragma once

#include "kesa/search/search_result.h"

namespace kesa::fuzzing {

inline void read_every_hit(const SearchResult& result) {
  for (const Hit& hit : result.hits) {
    (void)result.source(hit);
    (void)result.id(hit);
    (void)result.sort_values(hit);
    (void)result.field_values(hit);
    (void)result.highlight_of(hit);
  }
  (void)result.aggregations_json();
}

}  // namespace kesa::fuzzing
