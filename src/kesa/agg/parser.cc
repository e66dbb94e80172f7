/*
 * Reads a request's aggregation object into NamedAggregation definitions. parse_aggregations walks
 * each named member and splits its keys into one type key and an optional sub-aggregation object.
 * It parses the sub-aggregations first, by recursion, then hands the type to
 * parse_aggregation_kind. That function looks the type up in the kKinds table, takes the 'field'
 * string when the entry asks for one, and calls the entry's parser, which reads its own parameters
 * with the small readers above. The first fault found is returned, while optional parameters fall
 * back to defaults rather than failing.
 */
#include "kesa/agg/parser.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "kesa/core/decimal.h"
#include "kesa/core/json.h"
#include "kesa/query/parser.h"

namespace kesa {

namespace {

// Every request error built here goes through this, so each carries the InvalidQuery kind; only an
// unknown aggregation type uses unsupported_query instead.
Error invalid(std::string message) { return Error::invalid_query(std::move(message)); }

// Wraps a name or value in single quotes for error messages, so quoted("x") gives 'x'.
std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// Integer parameters count only as non-negative integers; anything else reads as absent.
std::optional<uint64_t> read_unsigned(const Value& body, std::string_view key) {
  // A missing key, a negative number, a fraction or a non-number all give nullopt, so callers fall
  // back to their value_or default; a terms "size" of -1 therefore yields 10.
  const Value* value = body.find(key);
  if (value == nullptr || !value->is_unsigned()) return std::nullopt;
  return value->as_unsigned();
}

std::string_view trim(std::string_view text) {
  // The cast to unsigned char keeps std::isspace defined for bytes above 127, which a plain char
  // may hold as a negative value.
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// A range bound: a number as it is; a string read like a range query's bound (a decimal number,
// else a date as epoch milliseconds); null as an open side. Anything else is an error, since an
// ignored bound would silently widen the range.
Result<std::optional<double>> read_bound(const Value* value, std::string_view type) {
  if (value == nullptr || value->is_null()) return std::optional<double>();
  if (value->is_number()) return std::optional<double>(value->to_double());
  // Non-string values are turned back into JSON only so that the error message can show them; they
  // never reach parse_range_bound.
  const std::string text = value->is_string() ? value->as_string() : to_json(*value);
  if (value->is_string()) {
    Result<double> bound = parse_range_bound(text);
    // A string that parse_range_bound rejects falls through to the same error as a bound of the
    // wrong type.
    if (bound.ok()) return std::optional<double>(*bound);
  }
  return invalid(std::string(type) + ": invalid bound " + quoted(text));
}

Result<std::vector<RangeSpec>> read_ranges(const Value& body, std::string_view type,
                                           std::string_view not_array,
                                           std::string_view not_object) {
  const Value* ranges = body.find("ranges");
  // Both a missing member and a non-array one give the caller's not_array text, so range and
  // date_range keep their own wording.
  if (ranges == nullptr || !ranges->is_array()) return invalid(std::string(not_array));
  std::vector<RangeSpec> specs;
  specs.reserve(ranges->as_array().size());
  for (const Value& entry : ranges->as_array()) {
    if (!entry.is_object()) return invalid(std::string(not_object));
    RangeSpec spec;
    // A missing or non-string key leaves spec.key empty rather than failing.
    if (const Value* key = entry.find("key"); key != nullptr && key->is_string()) {
      spec.key = key->as_string();
    }
    // from is read before to, so when both bounds are bad the error names the from bound.
    KESA_ASSIGN_OR_RETURN(spec.from, read_bound(entry.find("from"), type));
    KESA_ASSIGN_OR_RETURN(spec.to, read_bound(entry.find("to"), type));
    specs.push_back(std::move(spec));
  }
  return specs;
}

Result<std::shared_ptr<const Query>> read_query(const Value& value) {
  // Accepts either an object wrapping the query under 'query' or the query body itself; when
  // 'query' is present, the rest of that object is not read.
  const Value* inner = value.find("query");
  KESA_ASSIGN_OR_RETURN(Query query, parse_query(inner != nullptr ? *inner : value));
  // Held as shared_ptr<const Query>, so copies of the definition share one parsed query.
  return std::shared_ptr<const Query>(std::make_shared<Query>(std::move(query)));
}

std::vector<double> read_percents(const Value& body) {
  const Value* percents = body.find("percents");
  // Without a 'percents' array the seven default percents apply; an array is taken as given with
  // non-number entries dropped, so [] or ["50"] yields an empty list.
  if (percents == nullptr || !percents->is_array()) return {1, 5, 25, 50, 75, 95, 99};
  std::vector<double> out;
  for (const Value& entry : percents->as_array()) {
    if (entry.is_number()) out.push_back(entry.to_double());
  }
  return out;
}

double read_compression(const Value& body) {
  const Value* tdigest = body.find("tdigest");
  const Value* compression = tdigest != nullptr ? tdigest->find("compression") : nullptr;
  // Falls back to 100 when 'tdigest' or its 'compression' is missing or not a number; the value
  // itself is not range-checked here.
  return compression != nullptr && compression->is_number() ? compression->to_double() : 100.0;
}

std::optional<CalendarUnit> calendar_unit(std::string_view text) {
  static constexpr struct {
    std::string_view short_name;
    std::string_view name;
    CalendarUnit unit;
  } kUnits[] = {
      {"1m", "minute", CalendarUnit::kMinute}, {"1h", "hour", CalendarUnit::kHour},
      {"1d", "day", CalendarUnit::kDay},       {"1w", "week", CalendarUnit::kWeek},
      {"1M", "month", CalendarUnit::kMonth},   {"1q", "quarter", CalendarUnit::kQuarter},
      {"1y", "year", CalendarUnit::kYear},
  };
  for (const auto& entry : kUnits) {
    // Matching is exact and case-sensitive, which is what tells "1m" (minute) from "1M" (month);
    // multiples such as "2d" are not calendar units and give nullopt.
    if (text == entry.short_name || text == entry.name) return entry.unit;
  }
  return std::nullopt;
}

Result<DateInterval> read_date_interval(const Value& body) {
  if (const Value* calendar = body.find("calendar_interval");
      calendar != nullptr && calendar->is_string()) {
    auto unit = calendar_unit(calendar->as_string());
    if (!unit) {
      return invalid("date_histogram: unknown calendar_interval " + quoted(calendar->as_string()));
    }
    return DateInterval(*unit);
  }
  if (const Value* fixed = body.find("fixed_interval"); fixed != nullptr && fixed->is_string()) {
    // Errors from parse_fixed_interval are returned unchanged here, unlike the 'interval' branch
    // below, which replaces them with its own message.
    KESA_ASSIGN_OR_RETURN(double millis, parse_fixed_interval(fixed->as_string()));
    return DateInterval(FixedInterval{millis});
  }
  if (const Value* interval = body.find("interval"); interval != nullptr && interval->is_string()) {
    // 'interval' is read only as a fixed length, so "1d" becomes 86400000 ms, while "1M" fails
    // because M is not a fixed unit.
    Result<double> millis = parse_fixed_interval(interval->as_string());
    if (!millis.ok()) {
      return invalid("date_histogram: invalid interval " + quoted(interval->as_string()));
    }
    return DateInterval(FixedInterval{*millis});
  }
  return invalid("date_histogram requires 'calendar_interval' or 'fixed_interval'");
}

// kRequired makes parse_aggregation_kind demand a string 'field'; with kNone any 'field' is
// ignored and the parser receives an empty string.
enum class FieldUse : uint8_t { kRequired, kNone };

// What one type name parses into, given its body (an object) and its field when it has one.
using KindParser = Result<AggregationKind> (*)(const Value& body, std::string field);

template <MetricType type>
Result<AggregationKind> metric(const Value&, std::string field) {
  return AggregationKind(MetricAgg{type, std::move(field)});
}

Result<AggregationKind> cardinality(const Value& body, std::string field) {
  CardinalityAgg agg{std::move(field)};
  if (auto threshold = read_unsigned(body, "precision_threshold")) {
    // Kept in 32 bits; larger thresholds ask for the most precision there is.
    agg.precision_threshold =
        static_cast<uint32_t>(std::min<uint64_t>(*threshold, std::numeric_limits<uint32_t>::max()));
  }
  return AggregationKind(std::move(agg));
}

Result<AggregationKind> percentiles(const Value& body, std::string field) {
  return AggregationKind(PercentilesAgg{std::move(field), read_percents(body),
                                        read_compression(body)});
}

Result<AggregationKind> geo_bounds(const Value&, std::string field) {
  return AggregationKind(GeoBoundsAgg{std::move(field)});
}

Result<AggregationKind> geo_centroid(const Value&, std::string field) {
  return AggregationKind(GeoCentroidAgg{std::move(field)});
}

Result<AggregationKind> geohash_grid(const Value& body, std::string field) {
  // A missing or non-unsigned precision gives 5, and size gives 10000.
  return AggregationKind(GeohashGridAgg{std::move(field), read_unsigned(body, "precision").value_or(5),
                                        read_unsigned(body, "size").value_or(10000)});
}

Result<AggregationKind> top_hits(const Value& body, std::string) {
  // Reads only 'size', defaulting to 3; top_hits takes no field.
  return AggregationKind(TopHitsAgg{read_unsigned(body, "size").value_or(3)});
}

Result<AggregationKind> terms(const Value& body, std::string field) {
  // A missing or non-unsigned size gives 10.
  return AggregationKind(TermsAgg{std::move(field), read_unsigned(body, "size").value_or(10)});
}

Result<AggregationKind> range(const Value& body, std::string field) {
  KESA_ASSIGN_OR_RETURN(std::vector<RangeSpec> ranges,
                        read_ranges(body, "range", "range agg requires 'ranges' array",
                                    "range entry must be an object"));
  return AggregationKind(RangeAgg{std::move(field), std::move(ranges)});
}

Result<AggregationKind> date_range(const Value& body, std::string field) {
  KESA_ASSIGN_OR_RETURN(std::vector<RangeSpec> ranges,
                        read_ranges(body, "date_range", "date_range requires 'ranges' array",
                                    "date_range: range must be an object"));
  return AggregationKind(RangeAgg{std::move(field), std::move(ranges)});
}

Result<AggregationKind> histogram(const Value& body, std::string field) {
  const Value* interval = body.find("interval");
  if (interval == nullptr || !interval->is_number()) {
    return invalid("histogram requires 'interval'");
  }
  const double value = interval->to_double();
  // Buckets are interval wide: zero, negative or non-finite widths have no buckets to give.
  if (!(value > 0) || !std::isfinite(value)) {
    return invalid("histogram: 'interval' must be a positive number");
  }
  return AggregationKind(HistogramAgg{std::move(field), value});
}

Result<AggregationKind> date_histogram(const Value& body, std::string field) {
  KESA_ASSIGN_OR_RETURN(DateInterval interval, read_date_interval(body));
  return AggregationKind(DateHistogramAgg{std::move(field), interval});
}

Result<AggregationKind> filter(const Value& body, std::string) {
  KESA_ASSIGN_OR_RETURN(std::shared_ptr<const Query> query, read_query(body));
  return AggregationKind(FilterAgg{std::move(query)});
}

Result<AggregationKind> filters(const Value& body, std::string) {
  const Value* named = body.find("filters");
  if (named == nullptr || !named->is_object()) return invalid("filters requires 'filters' object");
  FiltersAgg agg;
  for (const Member& member : named->as_object()) {
    // Each filter is named by its member key, and its value goes through read_query, so both a
    // bare query and one wrapped in 'query' work; the first failing filter's error is returned
    // unchanged.
    KESA_ASSIGN_OR_RETURN(std::shared_ptr<const Query> query, read_query(member.value));
    agg.filters.push_back(NamedFilter{member.key, std::move(query)});
  }
  return AggregationKind(std::move(agg));
}

Result<AggregationKind> nested(const Value& body, std::string) {
  const Value* path = body.find("path");
  if (path == nullptr || !path->is_string()) return invalid("nested agg requires 'path'");
  return AggregationKind(NestedAgg{path->as_string()});
}

Result<AggregationKind> reverse_nested(const Value&, std::string) {
  // Nothing is read from the body, so a 'path' given here has no effect.
  return AggregationKind(ReverseNestedAgg{});
}

struct KindEntry {
  std::string_view name;
  FieldUse field;
  KindParser parse;
};

// Searched linearly by exact name in parse_aggregation_kind, where the first match wins.
constexpr KindEntry kKinds[] = {
    {"avg", FieldUse::kRequired, metric<MetricType::kAvg>},
    {"sum", FieldUse::kRequired, metric<MetricType::kSum>},
    {"min", FieldUse::kRequired, metric<MetricType::kMin>},
    {"max", FieldUse::kRequired, metric<MetricType::kMax>},
    {"value_count", FieldUse::kRequired, metric<MetricType::kValueCount>},
    {"stats", FieldUse::kRequired, metric<MetricType::kStats>},
    {"extended_stats", FieldUse::kRequired, metric<MetricType::kExtendedStats>},
    {"cardinality", FieldUse::kRequired, cardinality},
    {"percentiles", FieldUse::kRequired, percentiles},
    {"geo_bounds", FieldUse::kRequired, geo_bounds},
    {"geo_centroid", FieldUse::kRequired, geo_centroid},
    {"top_hits", FieldUse::kNone, top_hits},
    {"terms", FieldUse::kRequired, terms},
    {"range", FieldUse::kRequired, range},
    {"histogram", FieldUse::kRequired, histogram},
    {"date_histogram", FieldUse::kRequired, date_histogram},
    {"date_range", FieldUse::kRequired, date_range},
    {"filter", FieldUse::kNone, filter},
    {"filters", FieldUse::kNone, filters},
    {"nested", FieldUse::kNone, nested},
    {"reverse_nested", FieldUse::kNone, reverse_nested},
    {"geohash_grid", FieldUse::kRequired, geohash_grid},
};

}  // namespace

Result<std::vector<NamedAggregation>> parse_aggregations(const Value& value) {
  // The top level and every nested 'aggs' value must be objects; names come from the member keys,
  // and results keep the order the object yields them in.
  if (!value.is_object()) return invalid("aggs must be an object");
  std::vector<NamedAggregation> aggregations;
  aggregations.reserve(value.as_object().size());
  for (const Member& member : value.as_object()) {
    const std::string& name = member.key;
    if (!member.value.is_object()) {
      return invalid("aggregation " + quoted(name) + " must be an object");
    }
    // "aggs" sorts after "aggregations", so it wins when both are given.
    const Value* sub_value = nullptr;
    const Member* type = nullptr;
    // Every key other than 'aggs' or 'aggregations' is taken as the type, so one extra key of any
    // name makes a second type and fails.
    for (const Member& entry : member.value.as_object()) {
      if (entry.key == "aggs" || entry.key == "aggregations") {
        sub_value = &entry.value;
      } else if (type != nullptr) {
        return invalid("aggregation " + quoted(name) + " has multiple type keys");
      } else {
        type = &entry;
      }
    }
    if (type == nullptr) return invalid("aggregation " + quoted(name) + " has no type");
    std::vector<NamedAggregation> sub;
    if (sub_value != nullptr) {
      // Sub-aggregations are parsed before the parent's body, so a fault inside them is reported
      // even when the parent's own parameters are also bad.
      KESA_ASSIGN_OR_RETURN(sub, parse_aggregations(*sub_value));
    }
    KESA_ASSIGN_OR_RETURN(AggregationDef definition,
                          parse_aggregation_kind(type->key, type->value, std::move(sub)));
    aggregations.push_back(NamedAggregation{name, std::move(definition)});
  }
  return aggregations;
}

Result<AggregationDef> parse_aggregation_kind(std::string_view type, const Value& body,
                                              std::vector<NamedAggregation> sub) {
  // This function can be called directly, so it checks the body itself before any entry parser
  // reads it with find.
  if (!body.is_object()) return invalid("aggregation type " + quoted(type) + " must be an object");
  const auto entry = std::find_if(std::begin(kKinds), std::end(kKinds),
                                  [&](const KindEntry& kind) { return kind.name == type; });
  if (entry == std::end(kKinds)) {
    // An unknown name is the only fault reported as UnsupportedQuery rather than InvalidQuery.
    return Error::unsupported_query("unknown aggregation type: " + std::string(type));
  }
  std::string field;
  if (entry->field == FieldUse::kRequired) {
    const Value* value = body.find("field");
    if (value == nullptr || !value->is_string()) {
      return invalid(std::string(type) + " requires 'field'");
    }
    field = value->as_string();
  }
  // The field string is moved into the entry's parser, which may store it in the definition.
  KESA_ASSIGN_OR_RETURN(AggregationKind kind, entry->parse(body, std::move(field)));
  return AggregationDef{std::move(kind), std::move(sub)};
}

Result<double> parse_fixed_interval(std::string_view text) {
  const std::string_view trimmed = trim(text);
  const auto fixed_error = [&] {
    return invalid("invalid fixed_interval: " + std::string(trimmed));
  };
  // An empty or all-space text fails here, before back() is called on it.
  if (trimmed.empty()) return fixed_error();
  std::string_view number = trimmed;
  double multiplier = 1;
  // "ms" is tested first; otherwise its trailing 's' would select seconds and leave a number
  // ending in 'm'.
  if (trimmed.ends_with("ms")) {
    number.remove_suffix(2);
  } else {
    // Units are single, case-sensitive letters, so "2H" or "1y" falls to the default error.
    switch (trimmed.back()) {
      case 'd':
        multiplier = 86400000;
        break;
      case 'h':
        multiplier = 3600000;
        break;
      case 'm':
        multiplier = 60000;
        break;
      case 's':
        multiplier = 1000;
        break;
      default:
        return fixed_error();
    }
    number.remove_suffix(1);
  }
  // One leading plus is dropped, so "+2d" reads as 172800000 ms; a minus is left for
  // parse_decimal, and any negative result then fails the check below.
  if (number.starts_with('+')) number.remove_prefix(1);
  const std::optional<double> count = parse_decimal(number);
  // This message says "invalid interval", while unit and range faults say "invalid
  // fixed_interval".
  if (!count) return invalid("invalid interval: " + std::string(trimmed));
  // For example, "0.5m" gives 0.5 × 60000 = 30000 ms.
  const double millis = *count * multiplier;
  // Buckets are interval wide: a zero or negative width has no buckets to give.
  if (!(millis > 0) || !std::isfinite(millis)) return fixed_error();
  return millis;
}

}  // namespace kesa
