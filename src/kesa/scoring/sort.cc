/*
 * Parses sort and search_after request values into SortSpec keys and SortValue positions, compares
 * sort values key by key, and reads each document's sort values from a segment.
 * SegmentSortValues::resolve runs once per segment to bind each field key to its column, after
 * which value() fills a reused SortValue per document and key. compare_sort_values orders values
 * of the same kind; compare_with_position adds exact numeric comparison across kinds, because
 * search_after positions arrive as plain integers or doubles while documents carry scores, doc
 * ids, I64 or F64 values.
 */
#include "kesa/scoring/sort.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>

#include "kesa/segment/reader.h"

namespace kesa {
namespace {

// A sort key from its name with that key's default direction.
SortSpec spec_from_name(std::string_view name) {
  // Only _score defaults to descending; _doc and field keys keep SortSpec's default direction.
  SortSpec key;
  if (name == "_score") {
    key.key = SortSpec::Key::kScore;
    key.descending = true;
  } else if (name == "_doc") {
    key.key = SortSpec::Key::kDoc;
  } else {
    key.key = SortSpec::Key::kField;
    key.field = std::string(name);
  }
  return key;
}

SortSpec score_descending() { return spec_from_name("_score"); }

SortSpec spec_from_element(const Value& element) {
  if (element.is_string()) return spec_from_name(element.as_string());
  // A non-object or an empty object element falls back to score descending instead of failing.
  if (!element.is_object() || element.as_object().empty()) return score_descending();
  // Only the first member of an object element is read; e.g. {"price": {"order": "desc",
  // "missing": "_first"}} gives a descending field key with missing values first.
  const Member& first = *element.as_object().begin();
  SortSpec key = spec_from_name(first.key);
  const Value& options = first.value;
  if (options.is_object()) {
    if (const Value* order = options.find("order"); order && order->is_string()) {
      // Any order string other than "desc" sets ascending, even for _score; a non-string order
      // keeps the name's default.
      key.descending = order->as_string() == "desc";
    }
    const Value* missing = options.find("missing");
    // missing_first is overwritten whenever options is an object: true only for the string
    // "_first".
    key.missing_first = missing && missing->is_string() && missing->as_string() == "_first";
  } else if (options.is_string()) {
    key.descending = options.as_string() == "desc";
  }
  return key;
}

template <typename T>
std::weak_ordering natural(const T& a, const T& b) {
  // Uses only operator<, so values neither less nor greater count as equivalent.
  if (a < b) return std::weak_ordering::less;
  if (b < a) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

// Floats numerically; a NaN is equal to everything.
template <typename F>
std::weak_ordering natural_float(F a, F b) {
  if (std::isnan(a) || std::isnan(b)) return std::weak_ordering::equivalent;
  return natural(a, b);
}

// Swaps less and greater and leaves equivalent as it is.
std::weak_ordering reverse(std::weak_ordering order) { return 0 <=> order; }

// A numeric sort value exactly: integers (I64 and Doc) as 128-bit integers, floats as doubles.
struct Number {
  bool integral = false;
  __int128 integer = 0;
  double floating = 0;
};

std::optional<Number> number_of(const SortValue& value) {
  // Scores, doc ids, F64 and I64 are numbers; strings, booleans and missing values give nullopt.
  switch (kind_of(value)) {
    case SortValueKind::kScore:
      return Number{false, 0, static_cast<double>(std::get<0>(value))};
    case SortValueKind::kDoc:
      return Number{true, std::get<1>(value).value, 0};
    case SortValueKind::kF64:
      return Number{false, 0, std::get<2>(value)};
    case SortValueKind::kI64:
      return Number{true, std::get<3>(value), 0};
    default:
      return std::nullopt;
  }
}

// An integer (below 2^64 in magnitude) against a double, exactly; NaN is equal to everything.
std::weak_ordering compare_integer_double(__int128 a, double b) {
  if (std::isnan(b)) return std::weak_ordering::equivalent;
  // Since a lies below 2^64 in magnitude, any double at or above 2^64 is greater and any below
  // -2^64 is smaller, which also keeps the cast to __int128 in range.
  if (b >= 0x1p64) return std::weak_ordering::less;
  if (b < -0x1p64) return std::weak_ordering::greater;
  const double whole = std::floor(b);
  const __int128 b_whole = static_cast<__int128>(whole);
  if (a != b_whole) return natural(a, b_whole);
  // With equal integer parts, a is smaller only if b has a fraction; e.g. a=3, b=3.5: floor 3
  // equals a and 3 < 3.5, so less; a=-3, b=-3.5: floor -4, so greater.
  return whole < b ? std::weak_ordering::less : std::weak_ordering::equivalent;
}

std::weak_ordering compare_numbers(const Number& a, const Number& b) {
  if (a.integral && b.integral) return natural(a.integer, b.integer);
  if (!a.integral && !b.integral) return natural_float(a.floating, b.floating);
  if (a.integral) return compare_integer_double(a.integer, b.floating);
  // With the integer on the right, compare the other way round and reverse the result.
  return reverse(compare_integer_double(b.integer, a.floating));
}

std::weak_ordering compare_with_position_value(const SortValue& value, const SortValue& position,
                                               const SortSpec& key) {
  const std::optional<Number> a = number_of(value);
  const std::optional<Number> b = number_of(position);
  // Same-kind pairs, and any pair with a string, boolean or missing value, use the ordinary
  // comparison, which also applies the missing rules; e.g. an I64 value 5 against a position
  // parsed as the double 5.5 compares numerically as less before direction.
  if (!a || !b || value.index() == position.index()) {
    return compare_sort_values(value, position, key);
  }
  const std::weak_ordering order = compare_numbers(*a, *b);
  return key.descending ? reverse(order) : order;
}

}  // namespace

std::optional<std::vector<SortSpec>> parse_sort(const Value& value) {
  if (value.is_string()) return std::vector<SortSpec>{spec_from_name(value.as_string())};
  // A single string is one key; anything other than a string or array gives nullopt, and an empty
  // array gives no keys.
  if (!value.is_array()) return std::nullopt;
  std::vector<SortSpec> specs;
  specs.reserve(value.as_array().size());
  for (const Value& element : value.as_array()) specs.push_back(spec_from_element(element));
  return specs;
}

std::vector<SortValue> parse_search_after(const Array& values) {
  std::vector<SortValue> out;
  out.reserve(values.size());
  for (const Value& v : values) {
    switch (v.kind()) {
      case Value::Kind::kString:
        out.emplace_back(std::in_place_index<4>, v.as_string());
        break;
      case Value::Kind::kBool:
        out.emplace_back(std::in_place_index<5>, v.as_bool());
        break;
      case Value::Kind::kUnsigned:
        // Unsigned values up to 2^63-1 fit int64; larger ones become doubles, which may round,
        // e.g. 2^64-1 becomes 2^64.
        if (v.as_unsigned() < (uint64_t{1} << 63)) {
          out.emplace_back(std::in_place_index<3>, static_cast<int64_t>(v.as_unsigned()));
        } else {
          out.emplace_back(std::in_place_index<2>, static_cast<double>(v.as_unsigned()));
        }
        break;
      case Value::Kind::kSigned:
        out.emplace_back(std::in_place_index<3>, v.as_signed());
        break;
      case Value::Kind::kDouble:
        out.emplace_back(std::in_place_index<2>, v.as_double());
        break;
      default:
        // Every other kind becomes a missing value.
        out.emplace_back(std::in_place_index<6>);
        break;
    }
  }
  return out;
}

std::weak_ordering compare_sort_values(const SortValue& a, const SortValue& b,
                                       const SortSpec& key) {
  const bool a_missing = kind_of(a) == SortValueKind::kMissing;
  const bool b_missing = kind_of(b) == SortValueKind::kMissing;
  // When only one value is missing, a_first is true exactly when a is the missing one and
  // missing_first is set, or b is the missing one and it is not.
  if (a_missing && b_missing) return std::weak_ordering::equivalent;
  if (a_missing || b_missing) {
    // Missing values keep their place regardless of the direction.
    const bool a_first = a_missing == key.missing_first;
    return a_first ? std::weak_ordering::less : std::weak_ordering::greater;
  }
  // Values of different kinds compare equal here, leaving the order to later keys;
  // compare_with_position is what bridges numeric kinds.
  if (a.index() != b.index()) return std::weak_ordering::equivalent;
  std::weak_ordering order = std::weak_ordering::equivalent;
  switch (kind_of(a)) {
    case SortValueKind::kScore:
      order = natural_float(std::get<0>(a), std::get<0>(b));
      break;
    case SortValueKind::kDoc:
      order = natural(std::get<1>(a).value, std::get<1>(b).value);
      break;
    case SortValueKind::kF64:
      order = natural_float(std::get<2>(a), std::get<2>(b));
      break;
    case SortValueKind::kI64:
      order = natural(std::get<3>(a), std::get<3>(b));
      break;
    case SortValueKind::kStr:
      // std::string compares as unsigned bytes (char_traits<char>::compare uses memcmp), a
      // proper prefix first.
      order = natural(std::get<4>(a), std::get<4>(b));
      break;
    case SortValueKind::kBool:
      order = natural(std::get<5>(a), std::get<5>(b));
      break;
    case SortValueKind::kMissing:
      break;
  }
  // Direction is applied last, to present values only.
  return key.descending ? reverse(order) : order;
}

std::weak_ordering compare_sort_lists(std::span<const SortValue> a, std::span<const SortValue> b,
                                      std::span<const SortSpec> specs) {
  // Only the common prefix of the three lists is compared; extra values or keys are ignored, and
  // lists equal on that prefix are equivalent.
  const size_t n = std::min({a.size(), b.size(), specs.size()});
  for (size_t i = 0; i < n; ++i) {
    const std::weak_ordering order = compare_sort_values(a[i], b[i], specs[i]);
    if (order != 0) return order;
  }
  return std::weak_ordering::equivalent;
}

std::weak_ordering compare_with_position(std::span<const SortValue> values,
                                         std::span<const SortValue> position,
                                         std::span<const SortSpec> specs) {
  const size_t n = std::min({values.size(), position.size(), specs.size()});
  for (size_t i = 0; i < n; ++i) {
    // Same prefix rule as compare_sort_lists, but each key goes through the cross-kind numeric
    // comparison.
    const std::weak_ordering order = compare_with_position_value(values[i], position[i], specs[i]);
    if (order != 0) return order;
  }
  return std::weak_ordering::equivalent;
}

bool sort_needs_scores(std::span<const SortSpec> specs) {
  for (const SortSpec& key : specs) {
    if (key.key == SortSpec::Key::kScore) return true;
  }
  return false;
}

Value sort_value_to_value(const SortValue& value) {
  switch (kind_of(value)) {
    case SortValueKind::kScore: {
      const float score = std::get<0>(value);
      // Infinite or NaN scores and F64 values are written as a null Value, as are missing values.
      return std::isfinite(score) ? Value(static_cast<double>(score)) : Value();
    }
    case SortValueKind::kDoc:
      return Value(std::get<1>(value).value);
    case SortValueKind::kF64: {
      const double number = std::get<2>(value);
      return std::isfinite(number) ? Value(number) : Value();
    }
    case SortValueKind::kI64:
      return Value(std::get<3>(value));
    case SortValueKind::kStr:
      return Value(std::get<4>(value));
    case SortValueKind::kBool:
      return Value(std::get<5>(value));
    case SortValueKind::kMissing:
      break;
  }
  return Value();
}

Result<SegmentSortValues> SegmentSortValues::resolve(const SegmentReader& segment,
                                                     std::span<const SortSpec> specs) {
  SegmentSortValues values;
  values.segment_id_ = segment.segment_id();
  values.keys_.reserve(specs.size());
  for (const SortSpec& sort_key : specs) {
    Key key;
    key.kind = sort_key.key;
    if (sort_key.key == SortSpec::Key::kField) {
      // A field the segment does not have leaves the key without a column, so every document of
      // that segment reads as missing; a column that fails to load aborts with its error.
      if (auto info = segment.field_id(sort_key.field)) {
        KESA_ASSIGN_OR_RETURN(key.column, segment.column(info->field_id));
      }
    }
    values.keys_.push_back(std::move(key));
  }
  return values;
}

const Column* SegmentSortValues::integer_column(size_t i) const {
  const Key& key = keys_[i];
  // Only field keys bound to a PlainI64, ConstI64 or PackedI64 column yield a column; score, doc,
  // unbound and non-integer keys give null.
  if (key.kind != SortSpec::Key::kField || !key.column) return nullptr;
  switch (key.column->encoding()) {
    case ColumnEncoding::kPlainI64:
    case ColumnEncoding::kConstI64:
    case ColumnEncoding::kPackedI64:
      return &*key.column;
    default:
      return nullptr;
  }
}

void SegmentSortValues::value(size_t i, uint32_t doc, float score, SortValue& out) const {
  const Key& key = keys_[i];
  switch (key.kind) {
    case SortSpec::Key::kScore:
      out.emplace<0>(score);
      return;
    case SortSpec::Key::kDoc:
      // Folds segment and document into one number, e.g. segment 3, doc 42 gives 3000000042, so
      // doc ids order by segment id first and then by doc while doc stays below 10^9.
      out.emplace<1>(SortDoc{segment_id_ * 1'000'000'000u + doc});
      return;
    case SortSpec::Key::kField:
      break;
  }
  if (key.column) {
    const Column& column = *key.column;
    switch (column.encoding()) {
      case ColumnEncoding::kPlainI64:
      case ColumnEncoding::kConstI64:
      case ColumnEncoding::kPackedI64:
        // A column with no value for this document falls through to missing.
        if (auto v = column.get_i64(doc)) {
          out.emplace<3>(*v);
          return;
        }
        break;
      case ColumnEncoding::kPlainF64:
      case ColumnEncoding::kConstF64:
        if (auto v = column.get_f64(doc)) {
          out.emplace<2>(*v);
          return;
        }
        break;
      case ColumnEncoding::kBooleans:
        if (auto v = column.get_bool(doc)) {
          out.emplace<5>(*v);
          return;
        }
        break;
      case ColumnEncoding::kStrings:
        if (auto v = column.get_string(doc)) {
          // Assigning into a held string reuses its buffer, so steady-state reads do not
          // allocate.
          if (auto* held = std::get_if<4>(&out)) {
            held->assign(*v);
          } else {
            out.emplace<4>(*v);
          }
          return;
        }
        break;
      case ColumnEncoding::kNone:
        break;
    }
  }
  // Reached for an unbound field, a kNone column, or a document without a value.
  out.emplace<6>();
}

}  // namespace kesa
