// Term-level queries: exact terms, term patterns (and the span_term leaf, read like them),
// existence and numeric ranges.
#include <algorithm>
#include <iterator>

#include "kesa/query/parser.h"
#include "kesa/query/parser_internal.h"
#include "kesa/query/regexp.h"

namespace kesa::query_parser {

namespace {

// The messages of the queries that read a pattern or a term from the field's value.
struct PatternMessages {
  std::string_view not_object;
  std::string_view missing_field;
  std::string_view missing_value;
};

struct FieldAndText {
  std::string field;
  std::string text;
  const Object* options = nullptr;  // the object form's options, null for the short form
};

// The field's value is the text itself (a string, or any other non-object value as its display
// text) or an object whose "value" string is the text.
Result<FieldAndText> read_pattern(const Value& value, const PatternMessages& messages) {
  KESA_ASSIGN_OR_RETURN(const Member* entry,
                        field_entry(value, messages.not_object, messages.missing_field));
  const Value& body = entry->value;
  if (body.is_object()) {
    const std::string* text = read_string(body.as_object(), "value");
    if (text == nullptr) return invalid(std::string(messages.missing_value));
    return FieldAndText{entry->key, *text, &body.as_object()};
  }
  return FieldAndText{entry->key, display_text(body), nullptr};
}

Result<std::optional<double>> read_bound(const Object& object, std::string_view key) {
  const Value* value = object.find(key);
  if (value == nullptr) return std::optional<double>();
  if (value->is_number()) return std::optional<double>(value->to_double());
  if (value->is_string()) {
    // A string bound (a date, or a number written as text) is converted rather than ignored:
    // ignoring it would turn the range into one that matches every value.
    KESA_ASSIGN_OR_RETURN(double bound, parse_range_bound(value->as_string()));
    return std::optional<double>(bound);
  }
  return std::optional<double>();
}

}  // namespace

Result<Query> parse_term(const Value& value) {
  KESA_ASSIGN_OR_RETURN(const Member* entry,
                        field_entry(value, "term query must be an object",
                                    "term query: missing field"));
  const Value& body = entry->value;
  if (body.is_object()) {
    const Object& options = body.as_object();
    const Value* term = options.find("value");
    std::optional<std::string> text = term != nullptr ? scalar_text(*term) : std::nullopt;
    if (!text) return invalid("term query: missing 'value' field");
    return apply_boost(Query::Term{entry->key, std::move(*text)}, read_number(options, "boost"));
  }
  std::optional<std::string> text = scalar_text(body);
  if (!text) return invalid("term query: invalid value type");
  return Query(Query::Term{entry->key, std::move(*text)});
}

Result<Query> parse_terms(const Value& value) {
  KESA_ASSIGN_OR_RETURN(const Member* entry,
                        field_entry(value, "terms query must be an object",
                                    "terms query: missing field"));
  if (!entry->value.is_array()) return invalid("terms query: values must be an array");
  Query::Terms terms{entry->key, {}};
  terms.values.reserve(entry->value.as_array().size());
  for (const Value& element : entry->value.as_array()) {
    std::optional<std::string> text = scalar_text(element);
    if (!text) return invalid("terms query: invalid value type in array");
    terms.values.push_back(std::move(*text));
  }
  return Query(std::move(terms));
}

Result<Query> parse_exists(const Value& value) {
  if (!value.is_object()) return invalid("exists query must be an object");
  const std::string* field = read_string(value.as_object(), "field");
  if (field == nullptr) return invalid("exists query: missing 'field'");
  return Query(Query::Exists{*field});
}

Result<Query> parse_prefix(const Value& value) {
  KESA_ASSIGN_OR_RETURN(const Member* entry,
                        field_entry(value, "prefix query must be an object",
                                    "prefix query: missing field"));
  const Value& body = entry->value;
  if (body.is_string()) return Query(Query::Prefix{entry->key, body.as_string()});
  if (!body.is_object()) return invalid("prefix query: invalid value type");
  const std::string* text = read_string(body.as_object(), "value");
  if (text == nullptr) return invalid("prefix: missing 'value'");
  return Query(Query::Prefix{entry->key, *text});
}

Result<Query> parse_regexp(const Value& value) {
  KESA_ASSIGN_OR_RETURN(FieldAndText read,
                        read_pattern(value, {"regexp query must be an object",
                                             "regexp query: missing field",
                                             "regexp: missing 'value'"}));
  // A pattern that cannot compile is the caller's mistake; reporting it here gives the same
  // error to every entry point instead of a search that silently finds nothing.
  KESA_TRY(compile_regexp_query(read.text));
  return Query(Query::Regexp{std::move(read.field), std::move(read.text)});
}

Result<Query> parse_wildcard(const Value& value) {
  KESA_ASSIGN_OR_RETURN(FieldAndText read,
                        read_pattern(value, {"wildcard query must be an object",
                                             "wildcard query: missing field",
                                             "wildcard: missing 'value'"}));
  return Query(Query::Wildcard{std::move(read.field), std::move(read.text)});
}

Result<Query> parse_span_term(const Value& value) {
  KESA_ASSIGN_OR_RETURN(FieldAndText read,
                        read_pattern(value, {"span_term must be an object",
                                             "span_term: missing field",
                                             "span_term: missing 'value'"}));
  return Query(Query::SpanTerm{std::move(read.field), std::move(read.text)});
}

Result<Query> parse_fuzzy(const Value& value) {
  KESA_ASSIGN_OR_RETURN(FieldAndText read,
                        read_pattern(value, {"fuzzy query must be an object",
                                             "fuzzy query: missing field",
                                             "fuzzy: missing 'value'"}));
  uint32_t fuzziness = 2;
  if (read.options != nullptr) fuzziness = read_unsigned32(*read.options, "fuzziness").value_or(2);
  return Query(Query::Fuzzy{std::move(read.field), std::move(read.text), fuzziness});
}

Result<Query> parse_range(const Value& value) {
  KESA_ASSIGN_OR_RETURN(const Member* entry,
                        field_entry(value, "range query must be an object",
                                    "range query: missing field"));
  if (!entry->value.is_object()) return invalid("range query: field value must be an object");
  const Object& bounds = entry->value.as_object();
  // A misspelt bound would otherwise leave that side of the range open without a word.
  static constexpr std::string_view kKnownKeys[] = {"gte",    "gt",        "lte",     "lt",
                                                    "boost",  "format",    "time_zone", "relation"};
  for (const Member& member : bounds) {
    if (std::find(std::begin(kKnownKeys), std::end(kKnownKeys), member.key) ==
        std::end(kKnownKeys)) {
      return invalid("range query: unknown key '" + member.key + "'");
    }
  }
  Query::Range range{entry->key, {}, {}, {}, {}};
  KESA_ASSIGN_OR_RETURN(range.gte, read_bound(bounds, "gte"));
  KESA_ASSIGN_OR_RETURN(range.gt, read_bound(bounds, "gt"));
  KESA_ASSIGN_OR_RETURN(range.lte, read_bound(bounds, "lte"));
  KESA_ASSIGN_OR_RETURN(range.lt, read_bound(bounds, "lt"));
  return Query(std::move(range));
}

}  // namespace kesa::query_parser
