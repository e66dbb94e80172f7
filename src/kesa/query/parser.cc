/*
 * Holds the shared readers of request JSON used by the query parsers, and the dispatch from a
 * query object to the parser of its type. The read_* helpers report a missing key, or one of
 * another kind, as absent rather than as an error, so callers choose the defaults.
 * read_match_options gathers the options of the match family and fails with an invalid error
 * naming the query kind and the offending value. parse_query hands the body to the first type in
 * kQueryTypes whose key the object holds. Range bounds and geo distances are read from text here
 * too.
 */
#include "kesa/query/parser.h"

#include <cctype>
#include <charconv>
#include <cfloat>
#include <cmath>
#include <optional>

#include "kesa/core/date.h"
#include "kesa/core/decimal.h"
#include "kesa/core/json.h"
#include "kesa/query/parser_internal.h"

namespace kesa {

namespace query_parser {

std::optional<double> read_number(const Object& object, std::string_view key) {
  const Value* value = object.find(key);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  // Any numeric kind is accepted and converted to double.
  return value->to_double();
}

std::optional<float> read_float32(const Object& object, std::string_view key) {
  const auto number = read_number(object, key);
  if (!number) return std::nullopt;
  // Narrowed to float after reading as double.
  return static_cast<float>(*number);
}

std::optional<uint64_t> read_unsigned(const Object& object, std::string_view key) {
  const Value* value = object.find(key);
  // Only a value of the unsigned kind passes; anything else reads as absent, not as an error.
  if (value == nullptr || !value->is_unsigned()) return std::nullopt;
  return value->as_unsigned();
}

std::optional<uint32_t> read_unsigned32(const Object& object, std::string_view key) {
  const auto number = read_unsigned(object, key);
  if (!number) return std::nullopt;
  return static_cast<uint32_t>(*number);
}

std::optional<bool> read_bool(const Object& object, std::string_view key) {
  const Value* value = object.find(key);
  if (value == nullptr || !value->is_bool()) return std::nullopt;
  return value->as_bool();
}

const std::string* read_string(const Object& object, std::string_view key) {
  const Value* value = object.find(key);
  if (value == nullptr || !value->is_string()) return nullptr;
  // The pointer refers into `object` and stays valid only while the object does.
  return &value->as_string();
}

std::optional<std::string> scalar_text(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kString:
      return value.as_string();
    case Value::Kind::kBool:
      return std::string(value.as_bool() ? "true" : "false");
    case Value::Kind::kUnsigned:
      return std::to_string(value.as_unsigned());
    case Value::Kind::kSigned:
      return std::to_string(value.as_signed());
    case Value::Kind::kDouble: {
      std::string text;
      // Doubles are written the way JSON output writes them, so the text matches what a client
      // would see serialized.
      append_json_double(value.as_double(), text);
      return text;
    }
    case Value::Kind::kNull:
    case Value::Kind::kArray:
    case Value::Kind::kObject:
      break;
  }
  return std::nullopt;
}

std::string display_text(const Value& value) {
  if (auto text = scalar_text(value)) return std::move(*text);
  // Non-scalar values fall back to their full JSON, which keeps error messages readable for arrays
  // and objects.
  return to_json(value);
}

Query apply_boost(Query query, std::optional<double> boost) {
  // A boost within DBL_EPSILON of 1 leaves the query unwrapped, and so does NaN, since it fails
  // the > test. Example: 1.0 returns the query as is, while 2.0 wraps it with 2.0f.
  if (!boost || !(std::fabs(*boost - 1.0) > DBL_EPSILON)) return query;
  return Query::Boosted{make_query(std::move(query)), static_cast<float>(*boost)};
}

namespace {

std::optional<int64_t> whole_integer(std::string_view text) {
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars must consume the whole text, so " 5", "5x" and "+5" are all rejected; a leading '-'
  // is accepted.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::string_view strip_spaces(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0) {
    text.remove_suffix(1);
  }
  return text;
}

std::string lower_ascii(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lowered;
}

Result<std::optional<Fuzziness>> read_fuzziness(const Object& options, std::string_view kind) {
  const Value* value = options.find("fuzziness");
  // A missing fuzziness means no fuzzy matching, not an error.
  if (value == nullptr) return std::optional<Fuzziness>();
  const auto bad = [&] {
    return invalid(std::string(kind) + ": invalid fuzziness '" + display_text(*value) + "'");
  };
  Fuzziness fuzziness;
  if (value->is_unsigned()) {
    // Numeric fuzziness is limited to 0, 1 or 2 edits.
    if (value->as_unsigned() > 2) return bad();
    fuzziness.edits = static_cast<uint32_t>(value->as_unsigned());
    return std::optional<Fuzziness>(fuzziness);
  }
  if (!value->is_string()) return bad();
  const std::string text = lower_ascii(value->as_string());
  // A digit string such as "1" is read like the number, with the same 0 to 2 limit.
  if (const auto edits = whole_integer(text)) {
    if (*edits < 0 || *edits > 2) return bad();
    fuzziness.edits = static_cast<uint32_t>(*edits);
    return std::optional<Fuzziness>(fuzziness);
  }
  // The text was lowercased, so "AUTO" and "auto" both pass.
  if (!text.starts_with("auto")) return bad();
  fuzziness.automatic = true;
  // A bare "auto" keeps the Fuzziness defaults for low and high.
  if (text.size() == 4) return std::optional<Fuzziness>(fuzziness);
  // "AUTO:low,high"
  const size_t comma = text.find(',');
  // Example: "auto:3,6" has ':' at index 4 and the comma at 6, so low reads "3" and high reads
  // "6". "auto:3" has no comma and fails.
  if (text[4] != ':' || comma == std::string::npos) return bad();
  const auto low = whole_integer(std::string_view(text).substr(5, comma - 5));
  const auto high = whole_integer(std::string_view(text).substr(comma + 1));
  // high must be at least low and fit in 32 bits, which bounds low as well.
  if (!low || !high || *low < 0 || *high < *low || *high > UINT32_MAX) return bad();
  fuzziness.low = static_cast<uint32_t>(*low);
  fuzziness.high = static_cast<uint32_t>(*high);
  return std::optional<Fuzziness>(fuzziness);
}

}  // namespace

Result<std::optional<MinimumShouldMatch>> read_minimum_should_match(const Object& options,
                                                                    std::string_view kind) {
  const Value* value = options.find("minimum_should_match");
  if (value == nullptr) return std::optional<MinimumShouldMatch>();
  // Unsigned values above INT64_MAX fall through to the error, since the count is stored signed.
  if (value->is_unsigned() && value->as_unsigned() <= INT64_MAX) {
    return std::optional<MinimumShouldMatch>(
        MinimumShouldMatch{static_cast<int64_t>(value->as_unsigned()), false});
  }
  if (value->is_signed()) {
    return std::optional<MinimumShouldMatch>(MinimumShouldMatch{value->as_signed(), false});
  }
  if (value->is_string()) {
    std::string_view text = strip_spaces(value->as_string());
    // Spaces are stripped before the '%' is removed, so " 75% " reads as {75, percent} and "-25%"
    // as {-25, percent}. "75 %" leaves "75 ", which fails whole_integer and becomes an error.
    const bool percent = text.ends_with('%');
    if (percent) text.remove_suffix(1);
    if (const auto number = whole_integer(text)) {
      return std::optional<MinimumShouldMatch>(MinimumShouldMatch{*number, percent});
    }
  }
  return invalid(std::string(kind) + ": invalid minimum_should_match '" + display_text(*value) +
                 "'");
}

Result<MatchOptions> read_match_options(const Object& options, std::string_view kind) {
  MatchOptions read;
  if (const Value* op = options.find("operator")) {
    // A non-string operator becomes an empty name and fails the check below. Matching ignores
    // case.
    const std::string name = op->is_string() ? lower_ascii(op->as_string()) : std::string();
    if (name != "and" && name != "or") {
      return invalid(std::string(kind) + ": invalid operator '" + display_text(*op) + "'");
    }
    // When operator is absent, require_all keeps its MatchOptions default.
    read.require_all = name == "and";
  }
  KESA_ASSIGN_OR_RETURN(read.minimum_should_match, read_minimum_should_match(options, kind));
  KESA_ASSIGN_OR_RETURN(read.fuzziness, read_fuzziness(options, kind));
  // Absent or non-unsigned values fall back to 0 and 50.
  read.prefix_length = read_unsigned32(options, "prefix_length").value_or(0);
  read.max_expansions = read_unsigned32(options, "max_expansions").value_or(50);
  return read;
}

Result<std::unique_ptr<Query>> parse_child(const Value& value) {
  KESA_ASSIGN_OR_RETURN(Query query, parse_query(value));
  return make_query(std::move(query));
}

Result<const Member*> field_entry(const Value& value, std::string_view not_object,
                                  std::string_view missing_field) {
  if (!value.is_object()) return invalid(std::string(not_object));
  const Object& object = value.as_object();
  if (object.empty()) return invalid(std::string(missing_field));
  // The first member in the object's iteration order names the field; any further members are
  // ignored here.
  return &*object.begin();
}

}  // namespace query_parser

namespace {

using namespace query_parser;

using ParseFunction = Result<Query> (*)(const Value&);

// The body is ignored; match_all and match_none take no options.
Result<Query> parse_match_all(const Value&) { return Query(Query::MatchAll{}); }
Result<Query> parse_match_none(const Value&) { return Query(Query::MatchNone{}); }

struct QueryType {
  std::string_view key;
  ParseFunction parse;
};

// Tested in this order; the first key present decides the type and every other key is ignored.
constexpr QueryType kQueryTypes[] = {
    {"term", parse_term},
    {"terms", parse_terms},
    {"match", parse_match},
    {"match_phrase", parse_match_phrase},
    {"match_bool_prefix", parse_match_bool_prefix},
    {"match_phrase_prefix", parse_match_phrase_prefix},
    {"simple_query_string", parse_simple_query_string},
    {"multi_match", parse_multi_match},
    {"bool", parse_bool},
    {"dis_max", parse_dis_max},
    {"exists", parse_exists},
    {"prefix", parse_prefix},
    {"script_score", parse_script_score},
    {"function_score", parse_function_score},
    {"boosting", parse_boosting},
    {"fuzzy", parse_fuzzy},
    {"regexp", parse_regexp},
    {"wildcard", parse_wildcard},
    {"range", parse_range},
    {"span_term", parse_span_term},
    {"span_near", parse_span_near},
    {"span_not", parse_span_not},
    {"span_first", parse_span_first},
    {"constant_score", parse_constant_score},
    {"nested", parse_nested},
    {"geo_distance", parse_geo_distance},
    {"geo_bounding_box", parse_geo_bounding_box},
    {"geo_shape", parse_geo_shape},
    {"match_all", parse_match_all},
    {"match_none", parse_match_none},
};

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// A decimal integer filling the whole text, within +-10^15 so that day arithmetic cannot
// overflow.
std::optional<int64_t> parse_small_integer(std::string_view text) {
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  // Values beyond ±10^15 are rejected.
  if (value > 1'000'000'000'000'000 || value < -1'000'000'000'000'000) return std::nullopt;
  return value;
}

// "year-month-day" before the first "T" (any time of day is ignored), as midnight UTC.
std::optional<double> parse_loose_date(std::string_view text) {
  // The length test covers the whole text, time part included, so a text shorter than ten
  // characters fails even with three dash-separated parts.
  if (text.size() < 10) return std::nullopt;
  // With no 'T', find returns npos and the whole text is the date.
  const std::string_view date = text.substr(0, text.find('T'));
  const size_t first = date.find('-');
  if (first == std::string_view::npos) return std::nullopt;
  const size_t second = date.find('-', first + 1);
  // Exactly two dashes are required; a third anywhere in the date part rejects it.
  if (second == std::string_view::npos || date.find('-', second + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  const auto year = parse_small_integer(date.substr(0, first));
  const auto month = parse_small_integer(date.substr(first + 1, second - first - 1));
  const auto day = parse_small_integer(date.substr(second + 1));
  if (!year || !month || !day) return std::nullopt;
  // Outside these ranges the day count has no meaning; such a bound is rejected, not guessed.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *year > 100'000'000 ||
      *year < -100'000'000) {
    return std::nullopt;
  }
  const int64_t days =
      days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  // The day count from days_from_civil is scaled to milliseconds, as a double like the other bound
  // readings.
  return static_cast<double>(days) * static_cast<double>(kMillisPerDay);
}

}  // namespace

Result<Query> parse_query(const Value& value) {
  if (!value.is_object()) return invalid("query must be a JSON object");
  const Object& object = value.as_object();
  if (object.empty()) return invalid("empty query object");
  for (const QueryType& type : kQueryTypes) {
    // When several type keys are present, the earliest in the table wins: an object holding both
    // "term" and "match" parses as term.
    if (const Value* body = object.find(type.key)) return type.parse(*body);
  }
  // An unknown type is reported by the key of the object's first member.
  return invalid("unknown query type: " + object.begin()->key);
}

Result<double> parse_range_bound(std::string_view text) {
  // A plain number is tried first, so text that reads as a decimal is never read as a date.
  if (auto number = parse_decimal(text)) return *number;
  if (auto millis = parse_iso8601_millis(text)) return static_cast<double>(*millis);
  if (auto millis = parse_loose_date(text)) return *millis;
  return invalid("range query: invalid bound '" + std::string(text) + "'");
}

double geo_distance_km(std::string_view text) {
  // Trimming before the suffix test and again after removing it lets "5 km" read as 5.
  text = trim(text);
  // With no suffix the number is in metres: "100" gives 0.1 km, and "2mi" gives 3.21868. "km" is
  // tested before "m" because it also ends in 'm'.
  double scale = 0.001;  // metres
  if (text.ends_with("km")) {
    scale = 1.0;
    text.remove_suffix(2);
  } else if (text.ends_with("mi")) {
    scale = 1.60934;
    text.remove_suffix(2);
  } else if (text.ends_with("m")) {
    text.remove_suffix(1);
  }
  const auto number = parse_decimal(trim(text));
  // A number that does not parse yields 0 km rather than an error.
  return number ? *number * scale : 0.0;
}

}  // namespace kesa
