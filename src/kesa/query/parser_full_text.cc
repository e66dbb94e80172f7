// Full-text queries (analyzed at execution) and the span queries built from span_term leaves.
#include "kesa/query/parser.h"
#include "kesa/query/parser_internal.h"

#include <charconv>
#include <cmath>

namespace kesa::query_parser {

namespace {

// The four error texts each match-family parser passes to read_match, so the shared reader reports
// failures under the caller's query name.
struct MatchMessages {
  std::string_view not_object;
  std::string_view missing_field;
  std::string_view invalid_value;
  std::string_view missing_query;
};

struct MatchFields {
  std::string field;
  std::string query;
  std::optional<std::string> analyzer;
  // This points into the parsed Value, so it stays valid only as long as that value does.
  const Object* options = nullptr;  // the object form's options, null for the short form
};

// The field's value is the query text, or an object with a string "query" and an optional
// string "analyzer".
Result<MatchFields> read_match(const Value& value, const MatchMessages& messages) {
  KESA_ASSIGN_OR_RETURN(const Member* entry,
                        field_entry(value, messages.not_object, messages.missing_field));
  const Value& body = entry->value;
  // Short form, e.g. {"title": "quick fox"}: field "title", query "quick fox", no analyzer and no
  // options, so boost, slop and the other options cannot be given this way.
  if (body.is_string()) return MatchFields{entry->key, body.as_string(), std::nullopt, nullptr};
  // Any other kind of value, such as a number or an array, is rejected with the caller's
  // invalid_value message.
  if (!body.is_object()) return invalid(std::string(messages.invalid_value));
  const Object& options = body.as_object();
  const std::string* query = read_string(options, "query");
  if (query == nullptr) return invalid(std::string(messages.missing_query));
  const std::string* analyzer = read_string(options, "analyzer");
  return MatchFields{entry->key, *query,
                     analyzer != nullptr ? std::optional<std::string>(*analyzer) : std::nullopt,
                     &options};
}

}  // namespace

// Splits at the last caret: "title^2.5" gives ("title", 2.5) and "a^b^3" gives ("a^b", 3). If the
// text after the caret is not a whole finite non-negative float (for example "title^x", "title^",
// "title^-1" or "title^inf"), the whole text is kept as the name with boost 1. The views returned
// point into `field`.
std::pair<std::string_view, float> split_field_boost(std::string_view field) {
  const size_t caret = field.rfind('^');
  if (caret == std::string_view::npos) return {field, 1.0f};
  const std::string_view digits = field.substr(caret + 1);
  float boost = 1.0f;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), boost);
  // !(boost >= 0) rejects both negative numbers and NaN.
  if (ec != std::errc() || end != digits.data() + digits.size() || !(boost >= 0) ||
      !std::isfinite(boost)) {
    return {field, 1.0f};
  }
  return {field.substr(0, caret), boost};
}

Result<Query> parse_match(const Value& value) {
  KESA_ASSIGN_OR_RETURN(MatchFields read,
                        read_match(value, {"match query must be an object",
                                           "match query: missing field",
                                           "match query: invalid field value",
                                           "match query: missing 'query' field"}));
  // A boost is read only from the object form; the short form leaves it unset, so apply_boost adds
  // none.
  const std::optional<double> boost =
      read.options != nullptr ? read_number(*read.options, "boost") : std::nullopt;
  MatchOptions options;
  // In the short form, MatchOptions keeps its default-constructed values.
  if (read.options != nullptr) {
    KESA_ASSIGN_OR_RETURN(options, read_match_options(*read.options, "match query"));
  }
  return apply_boost(Query::Match{std::move(read.field), std::move(read.query),
                                  std::move(read.analyzer), options},
                     boost);
}

namespace {

// A match_phrase node, or with `prefix` a match_phrase_prefix node, with its "slop" and
// "max_expansions".
Query phrase_of(MatchFields read, bool prefix) {
  // Slop defaults to 0 and max_expansions to 50 only in the object form; the short form keeps
  // MatchPhrase's own defaults for both.
  Query::MatchPhrase phrase{std::move(read.field), std::move(read.query),
                           std::move(read.analyzer)};
  phrase.prefix = prefix;
  if (read.options != nullptr) {
    phrase.slop = read_unsigned32(*read.options, "slop").value_or(0);
    phrase.max_expansions = read_unsigned32(*read.options, "max_expansions").value_or(50);
  }
  return Query(std::move(phrase));
}

}  // namespace

Result<Query> parse_match_phrase(const Value& value) {
  KESA_ASSIGN_OR_RETURN(MatchFields read,
                        read_match(value, {"match_phrase query must be an object",
                                           "match_phrase query: missing field",
                                           "match_phrase: invalid field value",
                                           "match_phrase: missing 'query'"}));
  return phrase_of(std::move(read), false);
}

Result<Query> parse_match_phrase_prefix(const Value& value) {
  KESA_ASSIGN_OR_RETURN(MatchFields read,
                        read_match(value, {"match_phrase_prefix query must be an object",
                                           "match_phrase_prefix query: missing field",
                                           "match_phrase_prefix: invalid field value",
                                           "match_phrase_prefix: missing 'query'"}));
  return phrase_of(std::move(read), true);
}

Result<Query> parse_match_bool_prefix(const Value& value) {
  KESA_ASSIGN_OR_RETURN(MatchFields read,
                        read_match(value, {"match_bool_prefix must be an object",
                                           "match_bool_prefix: missing field",
                                           "match_bool_prefix: invalid field value",
                                           "match_bool_prefix: missing 'query'"}));
  // Options other than "query" and "analyzer" are not read here, not even boost.
  return Query(Query::MatchBoolPrefix{std::move(read.field), std::move(read.query),
                                      std::move(read.analyzer)});
}

Result<Query> parse_multi_match(const Value& value) {
  if (!value.is_object()) return invalid("multi_match must be an object");
  const Object& options = value.as_object();
  const std::string* query = read_string(options, "query");
  if (query == nullptr) return invalid("multi_match: missing 'query'");
  const Value* fields = options.find("fields");
  if (fields == nullptr || !fields->is_array()) {
    return invalid("multi_match: missing 'fields' array");
  }
  Query::MultiMatch multi{{}, *query, std::nullopt};
  bool boosted = false;
  // Non-string entries are skipped. For example, ["title^3", 5, "body"] gives fields title and
  // body with boosts 3 and 1.
  for (const Value& field : fields->as_array()) {
    if (!field.is_string()) continue;
    const auto [name, boost] = split_field_boost(field.as_string());
    multi.fields.emplace_back(name);
    multi.boosts.push_back(boost);
    boosted = boosted || boost != 1.0f;
  }
  // Boosts are kept only when some field has a boost other than 1, and then they run parallel to
  // fields. An empty boosts list therefore means that every field is unboosted.
  if (!boosted) multi.boosts.clear();
  if (const std::string* analyzer = read_string(options, "analyzer")) multi.analyzer = *analyzer;
  KESA_ASSIGN_OR_RETURN(multi.options, read_match_options(options, "multi_match"));
  // An absent type leaves MultiMatch's default. A non-string type, or a string other than the
  // three accepted names, is an error that quotes the value as given.
  if (const Value* type = options.find("type")) {
    const std::string* name = type->is_string() ? &type->as_string() : nullptr;
    if (name != nullptr && *name == "best_fields") {
      multi.type = Query::MultiMatchType::kBestFields;
    } else if (name != nullptr && *name == "most_fields") {
      multi.type = Query::MultiMatchType::kMostFields;
    } else if (name != nullptr && *name == "phrase") {
      multi.type = Query::MultiMatchType::kPhrase;
    } else {
      return invalid("multi_match: unsupported type '" + display_text(*type) + "'");
    }
  }
  multi.tie_breaker = read_float32(options, "tie_breaker").value_or(0.0f);
  multi.slop = read_unsigned32(options, "slop").value_or(0);
  return apply_boost(std::move(multi), read_number(options, "boost"));
}

Result<Query> parse_span_near(const Value& value) {
  if (!value.is_object()) return invalid("span_near must be an object");
  const Object& options = value.as_object();
  const Value* clauses = options.find("clauses");
  if (clauses == nullptr || !clauses->is_array()) return invalid("span_near: missing 'clauses'");
  // An empty array is rejected because the field of the whole span_near is taken from its first
  // clause.
  if (clauses->as_array().empty()) return invalid("span_near: no clauses");
  Query::SpanNear near;
  near.terms.reserve(clauses->as_array().size());
  for (const Value& clause_value : clauses->as_array()) {
    // A clause may be any query that parses, but anything other than a span_term is then rejected.
    // Example: span_terms on "body" and then "title" fail with the same-field error.
    KESA_ASSIGN_OR_RETURN(Query clause, parse_query(clause_value));
    const auto* term = clause.get_if<Query::SpanTerm>();
    if (term == nullptr) return invalid("span_near: clauses must be span_term queries");
    if (near.terms.empty()) {
      near.field = term->field;
    } else if (term->field != near.field) {
      return invalid("span_near: all clauses must be on the same field");
    }
    near.terms.push_back(term->value);
  }
  near.slop = read_unsigned32(options, "slop").value_or(0);
  // Without "in_order", the terms must appear in the order given.
  near.in_order = read_bool(options, "in_order").value_or(true);
  return Query(std::move(near));
}

Result<Query> parse_span_not(const Value& value) {
  if (!value.is_object()) return invalid("span_not must be an object");
  const Value* include = value.find("include");
  // Both children must be present before either is parsed. Their kinds are not checked here, so
  // any query is accepted as include or exclude.
  if (include == nullptr) return invalid("span_not: missing 'include'");
  const Value* exclude = value.find("exclude");
  if (exclude == nullptr) return invalid("span_not: missing 'exclude'");
  Query::SpanNot span_not;
  KESA_ASSIGN_OR_RETURN(span_not.include, parse_child(*include));
  KESA_ASSIGN_OR_RETURN(span_not.exclude, parse_child(*exclude));
  return Query(std::move(span_not));
}

Result<Query> parse_span_first(const Value& value) {
  if (!value.is_object()) return invalid("span_first must be an object");
  const Value* match = value.find("match");
  if (match == nullptr) return invalid("span_first: missing 'match'");
  const auto end = read_unsigned32(value.as_object(), "end");
  // The same error is given whenever read_unsigned32 yields no value for "end", not only when the
  // key is absent.
  if (!end) return invalid("span_first: missing 'end'");
  Query::SpanFirst first;
  first.end = *end;
  KESA_ASSIGN_OR_RETURN(first.match, parse_child(*match));
  return Query(std::move(first));
}

}  // namespace kesa::query_parser
