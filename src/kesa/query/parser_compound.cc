// Compound and scoring queries: the nodes that combine or rescore child queries.
#include "kesa/query/parser.h"
#include "kesa/query/parser_internal.h"

namespace kesa::query_parser {

namespace {

// A bool clause list: an array of queries, or one query as a one-element list.
Result<std::vector<Query>> read_clauses(const Object& options, std::string_view key) {
  // An absent key is not an error: the clause list simply stays empty, so a bool query with no
  // clauses at all still parses.
  std::vector<Query> clauses;
  const Value* value = options.find(key);
  if (value == nullptr) return clauses;
  // Any value that is not an array is handed to parse_query as one clause, so {"must": {...}} and
  // {"must": [{...}]} both give a one-element list.
  if (!value->is_array()) {
    KESA_ASSIGN_OR_RETURN(Query clause, parse_query(*value));
    clauses.push_back(std::move(clause));
    return clauses;
  }
  clauses.reserve(value->as_array().size());
  // Elements are parsed in order, and the first one that fails returns its error unchanged,
  // discarding the clauses already read.
  for (const Value& element : value->as_array()) {
    KESA_ASSIGN_OR_RETURN(Query clause, parse_query(element));
    clauses.push_back(std::move(clause));
  }
  return clauses;
}

// An optional child query that stands for all documents when absent.
Result<std::unique_ptr<Query>> read_query_or_match_all(const Object& options) {
  const Value* query = options.find("query");
  // Both function_score and script_score use this, so {"function_score": {"weight": 2}} rescores
  // every document.
  if (query == nullptr) return make_query(Query::MatchAll{});
  return parse_child(*query);
}

// An unrecognised modifier name gives kNone rather than an error, so a misspelt "sqr" leaves the
// field value unmodified.
FieldValueModifier parse_modifier(std::string_view text) {
  static constexpr std::pair<std::string_view, FieldValueModifier> kModifiers[] = {
      {"log1p", FieldValueModifier::kLog1p},   {"log2p", FieldValueModifier::kLog2p},
      {"ln1p", FieldValueModifier::kLn1p},     {"ln2p", FieldValueModifier::kLn2p},
      {"sqrt", FieldValueModifier::kSqrt},     {"square", FieldValueModifier::kSquare},
      {"reciprocal", FieldValueModifier::kReciprocal},
  };
  for (const auto& [name, modifier] : kModifiers) {
    if (text == name) return modifier;
  }
  return FieldValueModifier::kNone;
}

// "multiply" is not in the table because it is the fallback: any other name, including unknown
// ones, also gives kMultiply without an error.
ScoreMode parse_score_mode(std::string_view text) {
  static constexpr std::pair<std::string_view, ScoreMode> kModes[] = {
      {"sum", ScoreMode::kSum}, {"avg", ScoreMode::kAvg}, {"first", ScoreMode::kFirst},
      {"max", ScoreMode::kMax}, {"min", ScoreMode::kMin},
  };
  for (const auto& [name, mode] : kModes) {
    if (text == name) return mode;
  }
  return ScoreMode::kMultiply;
}

// As with score_mode, kMultiply is the fallback for "multiply" and for every name not listed, and
// an unknown name is never reported.
BoostMode parse_boost_mode(std::string_view text) {
  static constexpr std::pair<std::string_view, BoostMode> kModes[] = {
      {"replace", BoostMode::kReplace}, {"sum", BoostMode::kSum}, {"avg", BoostMode::kAvg},
      {"max", BoostMode::kMax},         {"min", BoostMode::kMin},
  };
  for (const auto& [name, mode] : kModes) {
    if (text == name) return mode;
  }
  return BoostMode::kMultiply;
}

// Reads one function from an object that may name one (the first of "field_value_factor",
// "random_score" and a numeric "weight" that is present) and appends it to `node`. Anything
// naming none appends nothing. An element of "functions" (`element` true) may also carry a
// "filter" query, limiting the documents the function applies to, and a "weight" next to its
// function, multiplying the function's value; the function_score object itself carries neither
// (its own "weight" is a function of its own).
Result<void> read_function(const Value& value, bool element, Query::FunctionScore& node) {
  // A non-object element of "functions" (for example a number) is skipped silently rather than
  // rejected.
  if (!value.is_object()) return {};
  const Object& object = value.as_object();
  Query::FunctionScope scope;
  // Every function is pushed together with a scope, so node.functions[i] and node.scopes[i] always
  // describe the same function. The filter is parsed only for "functions" elements, and only here,
  // so its parse error surfaces after the function itself has been read.
  const auto append = [&](ScoreFunction function) -> Result<void> {
    if (element) {
      if (const Value* filter = object.find("filter")) {
        KESA_ASSIGN_OR_RETURN(std::unique_ptr<Query> parsed, parse_child(*filter));
        scope.filter = std::move(parsed);
      }
    }
    node.functions.push_back(std::move(function));
    node.scopes.push_back(std::move(scope));
    return {};
  };
  // For the function_score object itself the scope weight stays at its default, because its
  // "weight" is appended by the caller as a separate WeightFunction.
  const auto own_weight = [&] {
    if (element) scope.weight = read_float32(object, "weight").value_or(1.0f);
  };
  // "field_value_factor" is checked before "random_score", so an object naming both yields only
  // the factor function.
  if (const Value* factor = object.find("field_value_factor")) {
    if (!factor->is_object()) return invalid("field_value_factor must be object");
    const Object& options = factor->as_object();
    const std::string* field = read_string(options, "field");
    if (field == nullptr) return invalid("field_value_factor: missing 'field'");
    FieldValueFactor function;
    function.field = *field;
    function.factor = read_float32(options, "factor").value_or(1.0f);
    if (const std::string* modifier = read_string(options, "modifier")) {
      function.modifier = parse_modifier(*modifier);
    }
    // A document without the field is scored as if its value were 1.0.
    function.missing = read_number(options, "missing").value_or(1.0);
    own_weight();
    return append(std::move(function));
  }
  if (const Value* random = object.find("random_score")) {
    // The seed is 0 when "random_score" is not an object (for example true) or has no "seed".
    const uint64_t seed =
        random->is_object() ? read_unsigned(random->as_object(), "seed").value_or(0) : 0;
    own_weight();
    return append(RandomScore{seed});
  }
  // Reached only when neither function key is present. For {"weight": 3} as a "functions" element
  // this appends WeightFunction{3} with a scope weight of 1, so the 3 is not applied twice.
  if (const auto weight = read_float32(object, "weight")) {
    return append(WeightFunction{*weight});
  }
  return {};
}

}  // namespace

Result<Query> parse_bool(const Value& value) {
  if (!value.is_object()) return invalid("bool query must be an object");
  const Object& options = value.as_object();
  // The boost is read before the clause lists, which are then read in the order must, should,
  // must_not, filter; the first failing list stops the parse.
  const std::optional<double> boost = read_number(options, "boost");
  Query::Bool node;
  KESA_ASSIGN_OR_RETURN(node.must, read_clauses(options, "must"));
  KESA_ASSIGN_OR_RETURN(node.should, read_clauses(options, "should"));
  KESA_ASSIGN_OR_RETURN(node.must_not, read_clauses(options, "must_not"));
  KESA_ASSIGN_OR_RETURN(node.filter, read_clauses(options, "filter"));
  KESA_ASSIGN_OR_RETURN(node.minimum_should_match,
                        read_minimum_should_match(options, "bool query"));
  return apply_boost(std::move(node), boost);
}

// An empty "queries" array is accepted and gives a dis_max with no children; only a missing or
// non-array value is rejected.
Result<Query> parse_dis_max(const Value& value) {
  if (!value.is_object()) return invalid("dis_max must be an object");
  const Object& options = value.as_object();
  const Value* queries = options.find("queries");
  if (queries == nullptr || !queries->is_array()) {
    return invalid("dis_max: missing 'queries' array");
  }
  Query::DisMax node;
  node.queries.reserve(queries->as_array().size());
  for (const Value& element : queries->as_array()) {
    KESA_ASSIGN_OR_RETURN(Query query, parse_query(element));
    node.queries.push_back(std::move(query));
  }
  // A tie_breaker of 0 is the default when it is absent.
  node.tie_breaker = read_float32(options, "tie_breaker").value_or(0.0f);
  return apply_boost(std::move(node), read_number(options, "boost"));
}

// Unlike most parsers here, the boost is stored on the node (default 1.0) instead of going through
// apply_boost.
Result<Query> parse_constant_score(const Value& value) {
  if (!value.is_object()) return invalid("constant_score must be an object");
  const Value* filter = value.find("filter");
  if (filter == nullptr) return invalid("constant_score: missing 'filter'");
  Query::ConstantScore node;
  KESA_ASSIGN_OR_RETURN(node.filter, parse_child(*filter));
  node.boost = read_float32(value.as_object(), "boost").value_or(1.0f);
  return Query(std::move(node));
}

Result<Query> parse_boosting(const Value& value) {
  if (!value.is_object()) return invalid("boosting must be an object");
  const Value* positive = value.find("positive");
  // Both children must be present before either is parsed, so a missing 'negative' is reported
  // even when 'positive' is malformed.
  if (positive == nullptr) return invalid("boosting: missing 'positive'");
  const Value* negative = value.find("negative");
  if (negative == nullptr) return invalid("boosting: missing 'negative'");
  Query::Boosting node;
  KESA_ASSIGN_OR_RETURN(node.positive, parse_child(*positive));
  KESA_ASSIGN_OR_RETURN(node.negative, parse_child(*negative));
  // Without "negative_boost", documents matching the negative query have their score multiplied by
  // 0.5.
  node.negative_boost = read_float32(value.as_object(), "negative_boost").value_or(0.5f);
  return Query(std::move(node));
}

Result<Query> parse_nested(const Value& value) {
  if (!value.is_object()) return invalid("nested must be an object");
  const Object& options = value.as_object();
  const std::string* path = read_string(options, "path");
  if (path == nullptr) return invalid("nested: missing 'path'");
  const Value* query = options.find("query");
  if (query == nullptr) return invalid("nested: missing 'query'");
  Query::Nested node;
  node.path = *path;
  KESA_ASSIGN_OR_RETURN(node.query, parse_child(*query));
  // Any value under "inner_hits" turns inner hits on. A non-object value such as true gets
  // InnerHitsSpec's own defaults instead of the size 3 and from 0 read below.
  if (const Value* inner_hits = options.find("inner_hits")) {
    InnerHitsSpec inner_hits_spec;
    if (inner_hits->is_object()) {
      const Object& inner = inner_hits->as_object();
      if (const std::string* name = read_string(inner, "name")) inner_hits_spec.name = *name;
      inner_hits_spec.size = read_unsigned(inner, "size").value_or(3);
      inner_hits_spec.from = read_unsigned(inner, "from").value_or(0);
    }
    node.inner_hits = std::move(inner_hits_spec);
  }
  return Query(std::move(node));
}

Result<Query> parse_function_score(const Value& value) {
  if (!value.is_object()) return invalid("function_score must be an object");
  const Object& options = value.as_object();
  Query::FunctionScore node;
  KESA_ASSIGN_OR_RETURN(node.query, read_query_or_match_all(options));
  // A "functions" value that is not an array is ignored rather than rejected.
  if (const Value* functions = options.find("functions"); functions != nullptr &&
                                                           functions->is_array()) {
    for (const Value& element : functions->as_array()) {
      KESA_TRY(read_function(element, true, node));
    }
  }
  // The function_score object may itself name a function, and a top-level "weight" next to it
  // adds one more. A "weight" alone is that one function: counting it twice would square it.
  KESA_TRY(read_function(value, false, node));
  // Example: {"random_score": {}, "weight": 2} makes read_function append RandomScore, then this
  // block appends WeightFunction{2} with a default scope. Functions from "functions" always come
  // before the ones named at the top level.
  const bool names_function =
      options.find("field_value_factor") != nullptr || options.find("random_score") != nullptr;
  if (const auto weight = read_float32(options, "weight"); weight && names_function) {
    node.functions.emplace_back(WeightFunction{*weight});
    node.scopes.emplace_back();
  }
  // Both stay unset when absent, which leaves no cap on the boost and no score threshold.
  node.max_boost = read_float32(options, "max_boost");
  node.min_score = read_float32(options, "min_score");
  if (const std::string* mode = read_string(options, "score_mode")) {
    node.score_mode = parse_score_mode(*mode);
  }
  if (const std::string* mode = read_string(options, "boost_mode")) {
    node.boost_mode = parse_boost_mode(*mode);
  }
  return Query(std::move(node));
}

Result<Query> parse_script_score(const Value& value) {
  if (!value.is_object()) return invalid("script_score must be an object");
  const Object& options = value.as_object();
  Query::ScriptScore node;
  // The child query is parsed before the script is checked, so an invalid child query is reported
  // ahead of a missing script.
  KESA_ASSIGN_OR_RETURN(node.query, read_query_or_match_all(options));
  const Value* script = options.find("script");
  if (script == nullptr || !script->is_object()) {
    return invalid("script_score: missing 'script' object");
  }
  const std::string* source = read_string(script->as_object(), "source");
  if (source == nullptr) return invalid("script_score: missing 'source'");
  node.source = *source;
  // Only numeric params are kept; strings, arrays and other non-numeric params are dropped without
  // an error.
  if (const Value* params = script->find("params"); params != nullptr && params->is_object()) {
    for (const Member& param : params->as_object()) {
      if (param.value.is_number()) node.params.emplace(param.key, param.value.to_double());
    }
  }
  return Query(std::move(node));
}

}  // namespace kesa::query_parser
