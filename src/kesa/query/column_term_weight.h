// term and terms queries on fields that keep no terms of their own. Numbers, booleans and dates
// are stored as column values only, so their documents are found by comparing each document's
// column value with the query values read by the field's type (3 and "3", true and "true", a
// date string and epoch milliseconds). An ip field's terms are its addresses in canonical form,
// so the query values are put in that form before the term lookup.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kesa/scoring/search_snapshot.h"
#include "kesa/scoring/weight.h"

namespace kesa {

// The weight of term (one value) or terms (several) on `field` when the snapshot's mapping gives
// the field a type read this way; null for every other field, whose terms the ordinary term
// weights look up. A column match scores 1.0, whatever the filter mode; values that do not read
// as the field's type match nothing.
std::unique_ptr<Weight> make_typed_terms_weight(const SearchSnapshot& snapshot,
                                                const std::string& field,
                                                const std::vector<std::string>& values,
                                                bool filter_mode);

}  // namespace kesa
