// Sorting of hits: reading the request's "sort" and "search_after" values, comparing sort values
// under a key, computing a document's sort values from its segment's columns, and turning sort
// values into result values. Everything here is stateless or per-segment read-only state.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kesa/core/result.h"
#include "kesa/core/value.h"
#include "kesa/scoring/hit.h"
#include "kesa/segment/columnar.h"

namespace kesa {

class SegmentReader;

// The request's "sort" value. A string or an array selects the sort collector (an empty array
// too, with no keys); any other value means no sort. An array element that is not a string or
// a non-empty object (a number, boolean, null, array or {}) sorts by score descending.
std::optional<std::vector<SortSpec>> parse_sort(const Value& value);

// The request's "search_after" array, element by element.
std::vector<SortValue> parse_search_after(const Array& values);

// The rank order of two values under one sort key: less means `a` ranks before `b`. Missing values
// go last (or first with missing_first) in either direction; values of different alternatives
// and NaN compare equal to anything.
std::weak_ordering compare_sort_values(const SortValue& a, const SortValue& b,
                                       const SortSpec& key);

// Compares two lists key by key; the first unequal position decides. A position that either
// list lacks compares equal, so a short search_after list only constrains the keys it gives.
std::weak_ordering compare_sort_lists(std::span<const SortValue> a, std::span<const SortValue> b,
                                      std::span<const SortSpec> specs);

// A hit's values against a search_after position, key by key like compare_sort_lists. Numbers
// compare by value whatever their kinds: the position comes from the request, where a score
// handed back in "sort" reads as a double, a "_doc" value as an integer, and an integer may be
// given for a float column. Without this, values of different kinds would compare equal and
// the key would be passed over.
std::weak_ordering compare_with_position(std::span<const SortValue> values,
                                         std::span<const SortValue> position,
                                         std::span<const SortSpec> specs);

// Whether some key is the score, so the weight must compute scores.
bool sort_needs_scores(std::span<const SortSpec> specs);

// The result value of a sort value: Score and F64 as numbers (null when not finite), Doc as an
// unsigned integer, I64, Str and Bool as themselves, Missing as null.
Value sort_value_to_value(const SortValue& value);

// The sort keys of a request resolved against one segment: each field's column is looked up once
// here, then value() reads one document's value per key. Borrows the segment's bytes (the
// reader must outlive it); read-only and cheap per call.
class SegmentSortValues {
 public:
  // Column errors (corrupt segment bytes) are returned.
  static Result<SegmentSortValues> resolve(const SegmentReader& segment,
                                           std::span<const SortSpec> specs);

  size_t size() const { return keys_.size(); }
  // Writes the value of sort key i for `doc` into `out`, reusing its string storage.
  void value(size_t i, uint32_t doc, float score, SortValue& out) const;
  // The column of key i when that key is a field whose column holds 64-bit integers (the values
  // value() gives as I64), else null: callers can then compare raw integers.
  const Column* integer_column(size_t i) const;

 private:
  struct Key {
    SortSpec::Key kind = SortSpec::Key::kScore;
    std::optional<Column> column;
  };

  uint64_t segment_id_ = 0;
  std::vector<Key> keys_;
};

}  // namespace kesa
