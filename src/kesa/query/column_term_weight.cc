/*
 * Builds the weights for term and terms queries on number, boolean, date and ip fields, whose
 * documents are found by column values or canonical address terms rather than by the query's raw
 * text. make_typed_terms_weight reads the field's type from the snapshot's mapping and either
 * rewrites ip values for the ordinary term weights or converts the texts into typed lists with
 * read_values. For each segment, ColumnTermsWeight then picks the list that matches the column's
 * encoding and hands a per-document membership test to a PredicateScorer. A null result tells the
 * caller to use its ordinary term lookup.
 */
#include "kesa/query/column_term_weight.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "kesa/core/date.h"
#include "kesa/core/decimal.h"
#include "kesa/core/ip_address.h"
#include "kesa/query/term_level_weights.h"
#include "kesa/scoring/term_weight.h"
#include "kesa/segment/reader.h"

namespace kesa {
namespace {

// The query values in the forms a column holds. A value lands in the list of its field type's
// column kind only; what does not read as the type is dropped.
struct ColumnValues {
  // Filled for integer, long, token_count and date fields; a date is held as epoch milliseconds.
  std::vector<int64_t> integers;
  std::vector<double> doubles;
  std::vector<bool> booleans;

  bool empty() const { return integers.empty() && doubles.empty() && booleans.empty(); }
};

// An integer written as an integer, or as a decimal without a fractional part ("3", "3.0").
std::optional<int64_t> read_integer(const std::string& text) {
  // A plain integer is taken first, so "3" never goes through the floating-point path.
  if (auto integer = parse_integer(text)) return integer;
  const std::optional<double> number = parse_decimal(text);
  // The range check keeps the cast below defined: 2^63 itself and anything beyond either end,
  // infinities and NaN all fail it. So "3.0" gives 3, while "3.5" and "1e30" give nothing.
  if (!number || std::trunc(*number) != *number || !(*number >= -0x1p63 && *number < 0x1p63)) {
    return std::nullopt;
  }
  return static_cast<int64_t>(*number);
}

std::optional<bool> read_boolean(const std::string& text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

// Epoch milliseconds, or a date (and time) in ISO 8601 form.
std::optional<int64_t> read_date(const std::string& text) {
  // A string that parses as an integer is epoch milliseconds; only otherwise is it read as ISO
  // 8601.
  if (auto millis = parse_integer(text)) return millis;
  return parse_iso8601_millis(text);
}

// The list is chosen by the mapped type, but the segment's column encoding picks the list at
// search time. A long field whose column is stored as f64 finds its doubles list empty and so
// matches nothing there.
ColumnValues read_values(FieldType type, const std::vector<std::string>& values) {
  ColumnValues read;
  for (const std::string& text : values) {
    switch (type) {
      case FieldType::kInteger:
      case FieldType::kLong:
      case FieldType::kTokenCount:
        // A value that does not read as the type is skipped silently. For example, "yes" on a
        // boolean field is dropped.
        if (auto v = read_integer(text)) read.integers.push_back(*v);
        break;
      case FieldType::kFloat:
      case FieldType::kDouble:
        if (auto v = parse_decimal(text)) read.doubles.push_back(*v);
        break;
      case FieldType::kBoolean:
        if (auto v = read_boolean(text)) read.booleans.push_back(*v);
        break;
      case FieldType::kDate:
        if (auto v = read_date(text)) read.integers.push_back(*v);
        break;
      default:
        break;
    }
  }
  return read;
}

// Linear search, so each candidate document costs one pass over the query values.
template <typename T>
bool contains(const std::vector<T>& values, T value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

// Documents whose column value equals one of the query values.
class ColumnTermsWeight final : public Weight {
 public:
  ColumnTermsWeight(std::string field, ColumnValues values)
      : field_(std::move(field)), values_(std::move(values)) {}

  Result<std::unique_ptr<ScorerSupplier>> scorer(const SegmentReader& segment) const override {
    auto field = segment.field_id(field_);
    // A segment with no such field or no column for it contributes no scorer, which means no
    // matches there.
    if (!field) return std::unique_ptr<ScorerSupplier>();
    KESA_ASSIGN_OR_RETURN(std::optional<Column> column, segment.column(field->field_id));
    if (!column) return std::unique_ptr<ScorerSupplier>();
    switch (column->encoding()) {
      case ColumnEncoding::kPlainI64:
      case ColumnEncoding::kConstI64:
      case ColumnEncoding::kPackedI64:
        // Integer-like encodings, including dates, compare against the integers list.
        return supply(*column, values_.integers, [](const Column& c, uint32_t doc) {
          return c.get_i64(doc);
        });
      case ColumnEncoding::kPlainF64:
      case ColumnEncoding::kConstF64:
        return supply(*column, values_.doubles, [](const Column& c, uint32_t doc) {
          return c.get_f64(doc);
        });
      case ColumnEncoding::kBooleans:
        return supply(*column, values_.booleans, [](const Column& c, uint32_t doc) {
          return c.get_bool(doc);
        });
      // Any other encoding has no typed values to compare, so the segment matches nothing.
      default:
        return std::unique_ptr<ScorerSupplier>();
    }
  }

 private:
  // A scorer over the documents whose value, read by `get`, is one of `wanted`; none when no
  // document can match. Matches are tested lazily, the first one now.
  template <typename T, typename Get>
  static Result<std::unique_ptr<ScorerSupplier>> supply(Column column,
                                                        const std::vector<T>& wanted, Get get) {
    // No wanted values or an empty column means no document can match, so the caller gets no
    // scorer at all.
    if (wanted.empty() || column.value_count() == 0) return std::unique_ptr<ScorerSupplier>();
    const uint32_t value_count = column.value_count();
    // The null count is clamped to the value count so the subtraction cannot wrap; the result is
    // the supplier's cost estimate.
    const uint64_t with_values = value_count - std::min(column.null_count(), value_count);
    // The column is moved into the test, but `wanted` is captured by reference into values_, so
    // this weight must outlive every scorer it hands out.
    auto test = [column = std::move(column), &wanted, get](uint32_t doc) {
      const auto value = get(column, doc);
      return value && contains(wanted, static_cast<T>(*value));
    };
    auto scorer = std::make_unique<PredicateScorer<decltype(test)>>(value_count, std::move(test));
    // The scorer positions on its first match when it is built, so a segment where nothing matches
    // is detected here and yields no supplier.
    if (scorer->doc() == NO_MORE_DOCS) return std::unique_ptr<ScorerSupplier>();
    return std::unique_ptr<ScorerSupplier>(
        new ReadyScorerSupplier(std::move(scorer), with_values));
  }

  std::string field_;
  ColumnValues values_;
};

}  // namespace

std::unique_ptr<Weight> make_typed_terms_weight(const SearchSnapshot& snapshot,
                                                const std::string& field,
                                                const std::vector<std::string>& values,
                                                bool filter_mode) {
  const std::optional<size_t> index = snapshot.mapping.lookup(field);
  if (!index) return nullptr;
  const FieldType type = snapshot.mapping.fields()[*index].type;
  switch (type) {
    case FieldType::kIp: {
      std::vector<std::string> canonical;
      canonical.reserve(values.size());
      for (const std::string& text : values) {
        // A value that is no address keeps its text and so matches no stored address.
        auto address = parse_ip(text);
        // The parsed address is re-emitted in canonical text, so differently written forms of one
        // address look up the same indexed term.
        canonical.push_back(address ? address->canonical_text() : text);
      }
      // A single value takes the plain term weight; several values go to the terms weight over the
      // canonical list.
      if (canonical.size() == 1) {
        return TermWeight::create(snapshot, field, std::move(canonical.front()), filter_mode);
      }
      return make_terms_weight(snapshot, field, canonical, filter_mode);
    }
    case FieldType::kInteger:
    case FieldType::kLong:
    case FieldType::kTokenCount:
    case FieldType::kFloat:
    case FieldType::kDouble:
    case FieldType::kBoolean:
    case FieldType::kDate: {
      ColumnValues read = read_values(type, values);
      // Values of which none read as the type match nothing. A non-null weight is returned so the
      // caller does not fall back to a raw term lookup of the text.
      if (read.empty()) return make_match_none_weight();
      return std::make_unique<ColumnTermsWeight>(field, std::move(read));
    }
    default:
      // Text and other types return null, and create_weight then builds the ordinary term or terms
      // weight.
      return nullptr;
  }
}

}  // namespace kesa
