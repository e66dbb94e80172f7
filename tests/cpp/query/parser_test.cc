/*
 * Pins how the query parser turns JSON requests into Query nodes and error messages. Each test
 * holds a table of requests and runs them through parse_query, or through a helper the parser
 * exposes such as parse_range_bound, parse_geo_point, geo_distance_km, the regexp helpers,
 * resolve_minimum_should_match or fuzziness_edits. It then compares the node's kind and fields, or
 * the exact error text, with the expected values. The helpers json, parse_ok and parse_error
 * return a fallback value on failure, so one bad row is reported and the loop goes on to the next.
 * Any change to a parser message string has to be matched in these tables.
 */
#include "kesa/query/parser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kesa/core/geo_point.h"
#include "kesa/core/json.h"
#include "kesa/query/regexp.h"

namespace kesa {
namespace {

// Reads test text as JSON. On a syntax error it records a failure and returns a default Value, so
// the caller still has something to hand to the parser, which then rejects it.
Value json(std::string_view text) {
  Result<Value> value = parse_json(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? std::move(value).value() : Value();
}

// Expects the request to parse, and the failure message carries both the request and the parser's
// displayed error. On failure it returns a MatchNone query, so a later kind() or as<>() check
// reports a mismatch for that row.
Query parse_ok(std::string_view text) {
  Result<Query> query = parse_query(json(text));
  EXPECT_TRUE(query.ok()) << text << " -> " << (query.ok() ? "" : query.error().display());
  return query.ok() ? std::move(query).value() : Query(Query::MatchNone{});
}

// Returns the message of a request that must fail. If the request parses instead, it returns a
// marker string naming the parsed kind, so the EXPECT_EQ in the caller fails with a readable diff
// instead of calling error() on a success.
std::string parse_error(const Value& value) {
  Result<Query> query = parse_query(value);
  if (query.ok()) return "<parsed as " + std::string(query_kind_name(query->kind())) + ">";
  // Every rejection must have kind kInvalidQuery. The message is compared without the "invalid
  // query: " prefix that display() adds, as the nested-error test shows.
  EXPECT_EQ(query.error().kind(), ErrorKind::kInvalidQuery);
  return query.error().message();
}

// One malformed request as JSON text, with the exact message that parse_error must return for it.
struct ErrorCase {
  const char* request;
  const char* message;
};

// Each row pins the first check that fails for a malformed request. Inside one query type the
// checks run in a fixed order. For example, a request with only a "match" key reports missing end
// rather than an error about match, and script_score parses its query before it looks at script.
// Null, arrays, nested objects and wrong scalar types each land on a specific message, so changing
// a check's order changes which row breaks.
TEST(ParseQuery, RejectsMalformedRequestsWithTheirMessages) {
  const ErrorCase cases[] = {
      // Dispatch.
      {R"("term")", "query must be a JSON object"},
      {R"([{"match_all": {}}])", "query must be a JSON object"},
      {R"({})", "empty query object"},
      {R"({"zeta": 1, "alpha": 2})", "unknown query type: alpha"},
      {R"({"Term": {"a": "b"}})", "unknown query type: Term"},
      // term
      {R"({"term": "x"})", "term query must be an object"},
      {R"({"term": {}})", "term query: missing field"},
      {R"({"term": {"f": null}})", "term query: invalid value type"},
      {R"({"term": {"f": ["a"]}})", "term query: invalid value type"},
      {R"({"term": {"f": {"boost": 2}}})", "term query: missing 'value' field"},
      {R"({"term": {"f": {"value": null}}})", "term query: missing 'value' field"},
      {R"({"term": {"f": {"value": {"a": 1}}}})", "term query: missing 'value' field"},
      // terms
      {R"({"terms": []})", "terms query must be an object"},
      {R"({"terms": {}})", "terms query: missing field"},
      {R"({"terms": {"f": "a"}})", "terms query: values must be an array"},
      {R"({"terms": {"f": ["a", null, {}]}})", "terms query: invalid value type in array"},
      {R"({"terms": {"f": [["a"]]}})", "terms query: invalid value type in array"},
      // The field is the smallest key, so a sibling "boost" is read as the field.
      {R"({"terms": {"f": ["x"], "boost": 2}})", "terms query: values must be an array"},
      // match family
      {R"({"match": 3})", "match query must be an object"},
      {R"({"match": {}})", "match query: missing field"},
      {R"({"match": {"f": 3}})", "match query: invalid field value"},
      {R"({"match": {"f": {"query": 3}}})", "match query: missing 'query' field"},
      {R"({"match_phrase": "x"})", "match_phrase query must be an object"},
      {R"({"match_phrase": {}})", "match_phrase query: missing field"},
      {R"({"match_phrase": {"f": true}})", "match_phrase: invalid field value"},
      {R"({"match_phrase": {"f": {}}})", "match_phrase: missing 'query'"},
      {R"({"match_bool_prefix": null})", "match_bool_prefix must be an object"},
      {R"({"match_bool_prefix": {}})", "match_bool_prefix: missing field"},
      {R"({"match_bool_prefix": {"f": []}})", "match_bool_prefix: invalid field value"},
      {R"({"match_bool_prefix": {"f": {"analyzer": "x"}}})", "match_bool_prefix: missing 'query'"},
      {R"({"multi_match": "x"})", "multi_match must be an object"},
      {R"({"multi_match": {"fields": "a"}})", "multi_match: missing 'query'"},
      {R"({"multi_match": {"query": "x", "fields": "a"}})", "multi_match: missing 'fields' array"},
      // compound
      {R"({"bool": []})", "bool query must be an object"},
      {R"({"bool": {"must": "x"}})", "query must be a JSON object"},
      {R"({"dis_max": 1})", "dis_max must be an object"},
      {R"({"dis_max": {"queries": {}}})", "dis_max: missing 'queries' array"},
      {R"({"constant_score": 1})", "constant_score must be an object"},
      {R"({"constant_score": {"boost": 2}})", "constant_score: missing 'filter'"},
      {R"({"boosting": 1})", "boosting must be an object"},
      {R"({"boosting": {"negative": {"match_all": {}}}})", "boosting: missing 'positive'"},
      {R"({"boosting": {"positive": {"match_all": {}}}})", "boosting: missing 'negative'"},
      {R"({"nested": 1})", "nested must be an object"},
      {R"({"nested": {"path": 1, "query": {"match_all": {}}}})", "nested: missing 'path'"},
      {R"({"nested": {"path": "p"}})", "nested: missing 'query'"},
      {R"({"function_score": 1})", "function_score must be an object"},
      {R"({"function_score": {"field_value_factor": "f"}})", "field_value_factor must be object"},
      {R"({"function_score": {"functions": [{"field_value_factor": {"factor": 2}}]}})",
       "field_value_factor: missing 'field'"},
      {R"({"script_score": 1})", "script_score must be an object"},
      {R"({"script_score": {"script": "1"}})", "script_score: missing 'script' object"},
      {R"({"script_score": {"script": {"params": {}}}})", "script_score: missing 'source'"},
      // The query is parsed before the script is looked at.
      {R"({"script_score": {"query": 1}})", "query must be a JSON object"},
      // term-level
      {R"({"exists": "f"})", "exists query must be an object"},
      {R"({"exists": {"field": 1}})", "exists query: missing 'field'"},
      {R"({"prefix": 1})", "prefix query must be an object"},
      {R"({"prefix": {}})", "prefix query: missing field"},
      {R"({"prefix": {"f": 1}})", "prefix query: invalid value type"},
      {R"({"prefix": {"f": {"value": 1}}})", "prefix: missing 'value'"},
      {R"({"regexp": 1})", "regexp query must be an object"},
      {R"({"regexp": {}})", "regexp query: missing field"},
      {R"({"regexp": {"f": {}}})", "regexp: missing 'value'"},
      {R"({"wildcard": 1})", "wildcard query must be an object"},
      {R"({"wildcard": {}})", "wildcard query: missing field"},
      {R"({"wildcard": {"f": {"value": 1}}})", "wildcard: missing 'value'"},
      {R"({"fuzzy": 1})", "fuzzy query must be an object"},
      {R"({"fuzzy": {}})", "fuzzy query: missing field"},
      {R"({"fuzzy": {"f": {"fuzziness": 1}}})", "fuzzy: missing 'value'"},
      {R"({"range": 1})", "range query must be an object"},
      {R"({"range": {}})", "range query: missing field"},
      {R"({"range": {"f": 5}})", "range query: field value must be an object"},
      {R"({"range": {"f": {"gte": "yesterday"}}})", "range query: invalid bound 'yesterday'"},
      {R"({"range": {"f": {"gte": 1, "lt": "2024-13-01"}}})",
       "range query: invalid bound '2024-13-01'"},
      // span
      {R"({"span_term": 1})", "span_term must be an object"},
      {R"({"span_term": {}})", "span_term: missing field"},
      {R"({"span_term": {"f": {"val": "x"}}})", "span_term: missing 'value'"},
      {R"({"span_near": 1})", "span_near must be an object"},
      {R"({"span_near": {"clauses": {}}})", "span_near: missing 'clauses'"},
      {R"({"span_near": {"clauses": []}})", "span_near: no clauses"},
      {R"({"span_near": {"clauses": [{"term": {"f": "a"}}]}})",
       "span_near: clauses must be span_term queries"},
      {R"({"span_near": {"clauses": [{"span_term": {"f": "a"}}, {"span_term": {"g": "b"}}]}})",
       "span_near: all clauses must be on the same field"},
      {R"({"span_near": {"clauses": [{"span_term": {"f": "a"}}, {"span_term": 1}]}})",
       "span_term must be an object"},
      {R"({"span_first": 1})", "span_first must be an object"},
      {R"({"span_first": {"end": 3}})", "span_first: missing 'match'"},
      {R"({"span_first": {"match": {"span_term": {"f": "a"}}, "end": -1}})",
       "span_first: missing 'end'"},
      // "end" is checked before "match" is parsed.
      {R"({"span_first": {"match": 1}})", "span_first: missing 'end'"},
      {R"({"span_first": {"match": 1, "end": 2}})", "query must be a JSON object"},
      {R"({"span_not": 1})", "span_not must be an object"},
      {R"({"span_not": {"exclude": {"match_all": {}}}})", "span_not: missing 'include'"},
      {R"({"span_not": {"include": {"match_all": {}}}})", "span_not: missing 'exclude'"},
      // geo
      {R"({"geo_distance": 1})", "geo_distance must be an object"},
      {R"({"geo_distance": {"loc": [1, 2]}})", "geo_distance: missing 'distance'"},
      {R"({"geo_distance": {"distance": "1km"}})", "geo_distance: missing field"},
      {R"({"geo_distance": {"distance": "1km", "loc": [1, 2, 3]}})",
       "geo_distance: invalid geo point for field 'loc'"},
      {R"({"geo_bounding_box": 1})", "geo_bounding_box must be an object"},
      {R"({"geo_bounding_box": {}})", "geo_bounding_box: missing field"},
      {R"({"geo_bounding_box": {"loc": "x"}})", "geo_bounding_box: field value must be an object"},
      {R"({"geo_bounding_box": {"loc": {"bottom_right": "1,2"}}})",
       "geo_bounding_box: missing 'top_left'"},
      {R"({"geo_bounding_box": {"loc": {"top_left": "bad"}}})",
       "geo_bounding_box: missing 'bottom_right'"},
      {R"({"geo_bounding_box": {"loc": {"top_left": "bad", "bottom_right": "bad"}}})",
       "invalid top_left"},
      {R"({"geo_bounding_box": {"loc": {"top_left": "1,2", "bottom_right": "bad"}}})",
       "invalid bottom_right"},
      {R"({"geo_shape": 1})", "geo_shape must be an object"},
      {R"({"geo_shape": {}})", "geo_shape: missing field"},
      {R"({"geo_shape": {"area": 1}})", "geo_shape: field 'area' must be an object"},
      {R"({"geo_shape": {"area": {"relation": "within"}}})", "geo_shape: missing 'shape'"},
      {R"({"geo_shape": {"area": {"shape": {}, "relation": "Within"}}})",
       "geo_shape: unknown relation 'Within'"},
  };
  // Every request here is valid JSON, so json() must succeed and only parse_query is expected to
  // fail.
  for (const ErrorCase& c : cases) {
    EXPECT_EQ(parse_error(json(c.request)), c.message) << c.request;
  }
}

// A child query's error reaches the caller unchanged at every nesting depth, and display() adds
// the "invalid query: " prefix once rather than once per level. In the span_not row both children
// are malformed, yet the include error is the one reported, so include is parsed before exclude.
TEST(ParseQuery, ErrorsInsideNestedQueriesReachTheCallerUnchanged) {
  const char* requests[] = {
      R"({"bool": {"must": [{"match_all": {}}, {"term": "x"}]}})",
      R"({"bool": {"filter": {"term": "x"}}})",
      R"({"bool": {"should": [{"bool": {"must_not": {"term": "x"}}}]}})",
      R"({"dis_max": {"queries": [{"term": "x"}]}})",
      R"({"constant_score": {"filter": {"term": "x"}}})",
      R"({"nested": {"path": "p", "query": {"term": "x"}}})",
      R"({"function_score": {"query": {"term": "x"}}})",
      R"({"boosting": {"positive": {"match_all": {}}, "negative": {"term": "x"}}})",
      R"({"span_not": {"include": {"term": "x"}, "exclude": {"term": {}}}})",
  };
  // ASSERT stops this test at the first request that parses, because error() on a success would be
  // invalid.
  for (const char* request : requests) {
    Result<Query> query = parse_query(json(request));
    ASSERT_FALSE(query.ok()) << request;
    EXPECT_EQ(query.error().display(), "invalid query: term query must be an object") << request;
  }
}

// The parser visits bool clauses in its own order, not in the order the keys appear in the JSON.
// In the first request, filter sorts before should in the object, yet should's error is the one
// reported.
TEST(ParseQuery, FirstFailingBoolClauseWins) {
  // must is read before should, should before must_not, must_not before filter.
  EXPECT_EQ(parse_error(json(R"({"bool": {"filter": {"exists": 1}, "should": {"prefix": 1}}})")),
            "prefix query must be an object");
  // Elements of a must array are parsed in order. The failing second element is reported before
  // must_not is ever read.
  EXPECT_EQ(parse_error(json(R"({"bool": {"must": [{"match_all": {}}, {"regexp": 1}],
                                           "must_not": {"prefix": 1}}})")),
            "regexp query must be an object");
}

// When one object holds several recognised query keys, the parser checks them against its own
// fixed list and commits to the first one present. Alphabetical order does not matter. The outcome
// for that key, success or error, is final, and later keys are never tried.
TEST(ParseQuery, DispatchTakesTheFirstKnownKeyInFixedOrder) {
  struct Case {
    const char* request;
    QueryKind kind;
  };
  const Case cases[] = {
      // "term" is tested before "match" and "terms" before "match".
      {R"({"match": {"f": "x"}, "term": {"f": "x"}})", QueryKind::kTerm},
      {R"({"match": {"f": "x"}, "terms": {"f": ["x"]}})", QueryKind::kTerms},
      // "multi_match" before "bool", although "bool" sorts first.
      {R"({"bool": {}, "multi_match": {"query": "x", "fields": []}})", QueryKind::kMultiMatch},
      // "script_score" before "function_score" before "boosting".
      {R"({"boosting": 1, "function_score": {}, "script_score": {"script": {"source": "1"}}})",
       QueryKind::kScriptScore},
      // "constant_score" comes late: "range" wins.
      {R"({"constant_score": 1, "range": {"f": {}}})", QueryKind::kRange},
      // match_all and match_none come last; their values are ignored.
      {R"({"match_none": 7, "wildcard": {"f": "*"}})", QueryKind::kWildcard},
      {R"({"match_none": {}, "match_all": {}})", QueryKind::kMatchAll},
      {R"({"match_none": [1, 2]})", QueryKind::kMatchNone},
      // Unknown keys beside a known one are ignored.
      {R"({"_name": "q", "aaa": 1, "exists": {"field": "f"}})", QueryKind::kExists},
  };
  // parse_ok also fails the test if any row here is rejected, not only if the kind differs.
  for (const Case& c : cases) {
    EXPECT_EQ(parse_ok(c.request).kind(), c.kind) << c.request;
  }
  // The first failing key decides even when a later key would parse.
  EXPECT_EQ(parse_error(json(R"({"term": 1, "match_all": {}})")), "term query must be an object");
}

// The text a term query searches for, from each kind of scalar.
TEST(ParseQuery, ScalarValuesBecomeTheirText) {
  // A scalar Value paired with the text a term query must carry for it. Integers print without a
  // decimal point, including the full uint64 maximum. Doubles keep a decimal point or exponent:
  // 3.0 stays "3.0", 1e20 stays "1e20", and negative zero keeps its sign.
  struct Case {
    Value value;
    const char* text;
  };
  const Case cases[] = {
      {Value("Hello"), "Hello"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(uint64_t{5}), "5"},
      {Value(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Value(int64_t{-42}), "-42"},
      {Value(2.5), "2.5"},
      {Value(3.0), "3.0"},
      {Value(-0.0), "-0.0"},
      {Value(1e20), "1e20"},
      {Value(0.1), "0.1"},
  };
  for (const Case& c : cases) {
    // Each value is tried in the short form {"f": value} and in the long form {"f": {"value":
    // value}}, and both must give the same text and field. The request is built directly from
    // Value objects, so a value such as -0.0 reaches the parser exactly as written, with no JSON
    // text in between.
    for (bool long_form : {false, true}) {
      Object field;
      if (long_form) {
        Object options;
        options.insert_or_assign("value", c.value);
        field.insert_or_assign("f", Value(std::move(options)));
      } else {
        field.insert_or_assign("f", c.value);
      }
      Object request;
      request.insert_or_assign("term", Value(std::move(field)));
      Result<Query> query = parse_query(Value(std::move(request)));
      ASSERT_TRUE(query.ok()) << c.text;
      ASSERT_EQ(query->kind(), QueryKind::kTerm);
      EXPECT_EQ(query->as<Query::Term>().value, c.text);
      EXPECT_EQ(query->as<Query::Term>().field, "f");
    }
  }
}

// Field-keyed queries take the key that sorts first bytewise, not the first one written. Uppercase
// "B" sorts before "a" and "b", so the term query gets field B and value z, and the other keys are
// ignored.
TEST(ParseQuery, FieldKeyedQueriesTakeTheSmallestKey) {
  const Query term = parse_ok(R"({"term": {"b": "x", "a": "y", "B": "z"}})");
  EXPECT_EQ(term.as<Query::Term>().field, "B");
  EXPECT_EQ(term.as<Query::Term>().value, "z");
  // A shorter key sorts before a longer key it prefixes.
  const Query prefix = parse_ok(R"({"prefix": {"ab": 1, "a": "v"}})");
  EXPECT_EQ(prefix.as<Query::Prefix>().field, "a");
}

// A numeric boost wraps the query in a Boosted node only when it is not taken as 1.
// 1.0000000000000002, the next double above 1, is taken as 1 and does not wrap. 1.000000000000001
// does wrap, even though its expected float boost is 1.0f. A string boost is ignored, while 0 and
// negative boosts still wrap.
TEST(ParseQuery, BoostWrapsOnlyWhenItChangesTheScore) {
  struct Case {
    const char* request;
    bool boosted;
    float boost;
  };
  const Case cases[] = {
      {R"({"term": {"f": {"value": "x", "boost": 1.0}}})", false, 1.0f},
      {R"({"term": {"f": {"value": "x", "boost": 1}}})", false, 1.0f},
      {R"({"term": {"f": {"value": "x", "boost": 1.0000000000000002}}})", false, 1.0f},
      {R"({"term": {"f": {"value": "x", "boost": 1.000000000000001}}})", true, 1.0f},
      {R"({"term": {"f": {"value": "x", "boost": 2}}})", true, 2.0f},
      {R"({"term": {"f": {"value": "x", "boost": "2"}}})", false, 1.0f},
      {R"({"term": {"f": {"value": "x", "boost": 0}}})", true, 0.0f},
      {R"({"term": {"f": {"value": "x", "boost": -1}}})", true, -1.0f},
      {R"({"term": {"f": {"value": "x", "boost": 0.1}}})", true, 0.1f},
      {R"({"match": {"f": {"query": "x", "boost": 3}}})", true, 3.0f},
      {R"({"bool": {"boost": 0.5}})", true, 0.5f},
      {R"({"dis_max": {"queries": [], "boost": 4}})", true, 4.0f},
      // The short forms and the other query types have no boost.
      {R"({"term": {"a": "x", "boost": 2}})", false, 1.0f},
      {R"({"match_phrase": {"f": {"query": "x", "boost": 2}}})", false, 1.0f},
      {R"({"prefix": {"f": {"value": "x", "boost": 2}}})", false, 1.0f},
      {R"({"terms": {"a": ["x"], "boost": 2}})", false, 1.0f},
      {R"({"range": {"f": {"gte": 1, "boost": 2}}})", false, 1.0f},
  };
  // The inner query of a Boosted node must never be Boosted itself, so a single request applies a
  // boost at most once per node.
  for (const Case& c : cases) {
    const Query query = parse_ok(c.request);
    ASSERT_EQ(query.kind() == QueryKind::kBoosted, c.boosted) << c.request;
    if (c.boosted) {
      const auto& boosted = query.as<Query::Boosted>();
      EXPECT_EQ(boosted.boost, c.boost) << c.request;
      EXPECT_NE(boosted.query->kind(), QueryKind::kBoosted);
    }
  }
  // The Boosted wrapper holds the whole bool node, clause lists included, as its child query.
  const Query boosted = parse_ok(R"({"bool": {"must": {"match_all": {}}, "boost": 2}})");
  EXPECT_EQ(boosted.as<Query::Boosted>().query->as<Query::Bool>().must.size(), 1u);
}

// Array elements follow the same scalar-to-text rule as term values: 1 becomes "1", true becomes
// "true", and 2.0 keeps its decimal point. An empty array is accepted and gives an empty value
// list.
TEST(ParseQuery, TermsListConvertsScalars) {
  const Query query = parse_ok(R"({"terms": {"tags": ["a", 1, true, -2, 2.0]}})");
  const auto& terms = query.as<Query::Terms>();
  EXPECT_EQ(terms.field, "tags");
  EXPECT_EQ(terms.values, (std::vector<std::string>{"a", "1", "true", "-2", "2.0"}));
  EXPECT_TRUE(parse_ok(R"({"terms": {"tags": []}})").as<Query::Terms>().values.empty());
}

// Short forms leave analyzer unset, and long forms read query plus a string analyzer. multi_match
// keeps only the string entries of fields, in the order written, and silently drops the number and
// the null.
TEST(ParseQuery, MatchFamilyShapes) {
  const Query match_query = parse_ok(R"({"match": {"body": "quick fox"}})");
  const auto& match = match_query.as<Query::Match>();
  EXPECT_EQ(match.field, "body");
  EXPECT_EQ(match.query, "quick fox");
  EXPECT_FALSE(match.analyzer.has_value());

  const Query long_match =
      parse_ok(R"({"match": {"body": {"query": "q", "analyzer": "simple", "boost": 1}}})");
  EXPECT_EQ(long_match.as<Query::Match>().analyzer, "simple");
  // A non-string analyzer is ignored.
  EXPECT_FALSE(parse_ok(R"({"match": {"b": {"query": "q", "analyzer": 1}}})")
                   .as<Query::Match>()
                   .analyzer.has_value());

  const Query phrase_query =
      parse_ok(R"({"match_phrase": {"t": {"query": "a b", "analyzer": "x"}}})");
  const auto& phrase = phrase_query.as<Query::MatchPhrase>();
  EXPECT_EQ(phrase.field, "t");
  EXPECT_EQ(phrase.query, "a b");
  EXPECT_EQ(phrase.analyzer, "x");

  const Query prefix_query = parse_ok(R"({"match_bool_prefix": {"t": "qu"}})");
  const auto& prefix = prefix_query.as<Query::MatchBoolPrefix>();
  EXPECT_EQ(prefix.query, "qu");

  const Query multi_query = parse_ok(
      R"({"multi_match": {"query": "q", "fields": ["b", 1, "a", null], "analyzer": "s"}})");
  const auto& multi = multi_query.as<Query::MultiMatch>();
  EXPECT_EQ(multi.fields, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(multi.query, "q");
  EXPECT_EQ(multi.analyzer, "s");
}

// A clause may be one object or an array of objects, and both become vectors. A missing clause key
// and an empty array both give an empty vector. minimum_should_match can sit beside the clause
// keys without disturbing them.
TEST(ParseQuery, BoolClauseLists) {
  const Query empty = parse_ok(R"({"bool": {}})");
  const auto& empty_bool = empty.as<Query::Bool>();
  EXPECT_TRUE(empty_bool.must.empty() && empty_bool.should.empty() &&
              empty_bool.must_not.empty() && empty_bool.filter.empty());

  const Query query = parse_ok(R"({"bool": {
      "must": {"term": {"a": "1"}},
      "should": [{"term": {"b": "2"}}, {"match_none": {}}],
      "must_not": [],
      "filter": [{"exists": {"field": "c"}}],
      "minimum_should_match": 1}})");
  const auto& node = query.as<Query::Bool>();
  ASSERT_EQ(node.must.size(), 1u);
  EXPECT_EQ(node.must[0].as<Query::Term>().field, "a");
  ASSERT_EQ(node.should.size(), 2u);
  EXPECT_EQ(node.should[0].as<Query::Term>().value, "2");
  EXPECT_EQ(node.should[1].kind(), QueryKind::kMatchNone);
  EXPECT_TRUE(node.must_not.empty());
  ASSERT_EQ(node.filter.size(), 1u);
  EXPECT_EQ(node.filter[0].as<Query::Exists>().field, "c");
}

// Defaults pinned here: a non-numeric tie_breaker becomes 0, constant_score's boost is 1, and
// boosting's negative_boost is 0.5. When each of these is given explicitly, its value is kept as
// written.
TEST(ParseQuery, DisMaxConstantScoreBoostingNested) {
  const Query dis_max_query =
      parse_ok(R"({"dis_max": {"queries": [{"match_all": {}}], "tie_breaker": 0.3}})");
  const auto& dis_max = dis_max_query.as<Query::DisMax>();
  EXPECT_EQ(dis_max.queries.size(), 1u);
  EXPECT_EQ(dis_max.tie_breaker, 0.3f);
  EXPECT_EQ(parse_ok(R"({"dis_max": {"queries": [], "tie_breaker": "x"}})")
                .as<Query::DisMax>()
                .tie_breaker,
            0.0f);

  const Query constant = parse_ok(R"({"constant_score": {"filter": {"term": {"f": "x"}}}})");
  EXPECT_EQ(constant.as<Query::ConstantScore>().boost, 1.0f);
  EXPECT_EQ(constant.as<Query::ConstantScore>().filter->kind(), QueryKind::kTerm);
  EXPECT_EQ(parse_ok(R"({"constant_score": {"filter": {"match_all": {}}, "boost": 1.5}})")
                .as<Query::ConstantScore>()
                .boost,
            1.5f);

  const Query boosting = parse_ok(
      R"({"boosting": {"positive": {"match_all": {}}, "negative": {"term": {"f": "x"}}}})");
  EXPECT_EQ(boosting.as<Query::Boosting>().negative_boost, 0.5f);
  EXPECT_EQ(boosting.as<Query::Boosting>().negative->kind(), QueryKind::kTerm);
  EXPECT_EQ(parse_ok(R"({"boosting": {"positive": {"match_all": {}},
                                      "negative": {"match_all": {}}, "negative_boost": 0.2}})")
                .as<Query::Boosting>()
                .negative_boost,
            0.2f);

  // inner_hits JSON text to splice into a nested request, paired with the InnerHitsSpec the parser
  // must produce. The value true or any object makes inner_hits present. A non-string name, a
  // negative size or a fractional from each falls back to the spec's default rather than failing
  // the request.
  struct InnerHitsCase {
    const char* inner_hits;  // nullptr: absent
    std::optional<InnerHitsSpec> expected;
  };
  const InnerHitsCase cases[] = {
      {nullptr, std::nullopt},
      {"true", InnerHitsSpec{}},
      {"{}", InnerHitsSpec{}},
      {R"({"name": "c", "size": 10, "from": 2})", InnerHitsSpec{"c", 10, 2}},
      {R"({"name": 1, "size": -1, "from": 1.5})", InnerHitsSpec{}},
  };
  // The request is assembled as text so that the absent case leaves out the inner_hits key
  // entirely instead of setting it to null.
  for (const InnerHitsCase& c : cases) {
    std::string request = R"({"nested": {"path": "comments", "query": {"match_all": {}})";
    if (c.inner_hits != nullptr) request += std::string(", \"inner_hits\": ") + c.inner_hits;
    request += "}}";
    const Query nested = parse_ok(request);
    const auto& node = nested.as<Query::Nested>();
    EXPECT_EQ(node.path, "comments");
    EXPECT_EQ(node.query->kind(), QueryKind::kMatchAll);
    EXPECT_EQ(node.inner_hits, c.expected) << request;
  }
}

TEST(ParseQuery, FunctionScoreFunctions) {
  // A "weight" alone is one weight function (not one for the object and one for the key).
  const Query only_weight = parse_ok(R"({"function_score": {"weight": 2}})");
  const auto& weighted = only_weight.as<Query::FunctionScore>();
  EXPECT_EQ(weighted.query->kind(), QueryKind::kMatchAll);
  EXPECT_EQ(weighted.functions, (std::vector<ScoreFunction>{WeightFunction{2.0f}}));
  // Next to a function of the object, "weight" is a second function.
  const Query factor_and_weight = parse_ok(
      R"({"function_score": {"random_score": {"seed": 3}, "weight": 2}})");
  EXPECT_EQ(factor_and_weight.as<Query::FunctionScore>().functions,
            (std::vector<ScoreFunction>{RandomScore{3}, WeightFunction{2.0f}}));
  // When score_mode and boost_mode are missing, both default to multiply.
  EXPECT_EQ(weighted.score_mode, ScoreMode::kMultiply);
  EXPECT_EQ(weighted.boost_mode, BoostMode::kMultiply);

  // In the functions array, several entries produce no function at all: one with only a filter,
  // the non-object 7, and one whose weight is a string. A negative seed becomes 0, and a
  // random_score of true still gives RandomScore{0}. An unknown modifier such as cube reads as
  // kNone. The top-level random_score is added after all the array's functions.
  const Query query = parse_ok(R"({"function_score": {
      "query": {"term": {"f": "x"}},
      "functions": [
        {"field_value_factor": {"field": "likes", "factor": 1.2, "modifier": "log1p",
                                "missing": 0}},
        {"filter": {"term": {"f": "y"}}},
        7,
        {"random_score": {"seed": 42}},
        {"random_score": {"seed": -1}},
        {"random_score": true},
        {"weight": 3, "random_score": {"seed": 1}},
        {"weight": "3"},
        {"field_value_factor": {"field": "n", "modifier": "cube"}}
      ],
      "random_score": {"seed": 9},
      "score_mode": "sum",
      "boost_mode": "replace"}})");
  const auto& node = query.as<Query::FunctionScore>();
  EXPECT_EQ(node.query->kind(), QueryKind::kTerm);
  const std::vector<ScoreFunction> expected = {
      FieldValueFactor{"likes", 1.2f, FieldValueModifier::kLog1p, 0.0},
      RandomScore{42},
      RandomScore{0},
      RandomScore{0},
      RandomScore{1},
      FieldValueFactor{"n", 1.0f, FieldValueModifier::kNone, 1.0},
      RandomScore{9},
  };
  EXPECT_EQ(node.functions, expected);
  // A weight next to a function multiplies that function; the function_score object's own
  // "weight" is a function of its own instead.
  std::vector<float> weights;
  // node.scopes runs parallel to node.functions. The fifth function is the random_score written
  // beside weight 3, so its scope is the only one with weight 3.
  for (const Query::FunctionScope& scope : node.scopes) weights.push_back(scope.weight);
  EXPECT_EQ(weights, (std::vector<float>{1, 1, 1, 1, 3, 1, 1}));
  EXPECT_EQ(node.score_mode, ScoreMode::kSum);
  EXPECT_EQ(node.boost_mode, BoostMode::kReplace);

  // Mode names are matched exactly. Unknown names, such as "MAX" for score_mode or "first" for
  // boost_mode, fall back to multiply instead of causing an error.
  struct ModeCase {
    const char* score_mode;
    ScoreMode expected_score;
    const char* boost_mode;
    BoostMode expected_boost;
  };
  const ModeCase modes[] = {
      {"avg", ScoreMode::kAvg, "avg", BoostMode::kAvg},
      {"first", ScoreMode::kFirst, "sum", BoostMode::kSum},
      {"max", ScoreMode::kMax, "max", BoostMode::kMax},
      {"min", ScoreMode::kMin, "min", BoostMode::kMin},
      {"MAX", ScoreMode::kMultiply, "first", BoostMode::kMultiply},
  };
  for (const ModeCase& m : modes) {
    const Query q = parse_ok(std::string(R"({"function_score": {"score_mode": ")") +
                             m.score_mode + R"(", "boost_mode": ")" + m.boost_mode + "\"}}");
    EXPECT_EQ(q.as<Query::FunctionScore>().score_mode, m.expected_score) << m.score_mode;
    EXPECT_EQ(q.as<Query::FunctionScore>().boost_mode, m.expected_boost) << m.boost_mode;
    // These requests have no function keys, so their function lists must stay empty.
    EXPECT_TRUE(q.as<Query::FunctionScore>().functions.empty());
  }
}

// A weight written beside only a filter becomes a WeightFunction of its own, with scope weight 1.
// A weight written beside another function becomes that function's scope weight, 0.5 here. An
// entry with only a filter adds nothing. The result is two functions from the array, then the
// object's own field_value_factor and weight.
TEST(ParseQuery, FunctionFiltersWeightsAndBounds) {
  const Query query = parse_ok(R"({"function_score": {
      "functions": [{"filter": {"term": {"f": "y"}}, "weight": 2},
                    {"filter": {"term": {"f": "z"}}, "random_score": {}, "weight": 0.5},
                    {"filter": {"term": {"f": "w"}}}],
      "field_value_factor": {"field": "n"}, "filter": {"term": {"f": "v"}}, "weight": 4,
      "max_boost": 3, "min_score": 1.5}})");
  const auto& node = query.as<Query::FunctionScore>();
  const std::vector<ScoreFunction> expected = {WeightFunction{2.0f}, RandomScore{0},
                                               FieldValueFactor{"n"}, WeightFunction{4.0f}};
  EXPECT_EQ(node.functions, expected);
  ASSERT_EQ(node.scopes.size(), expected.size());
  const float weights[] = {1, 0.5f, 1, 1};
  const bool filtered[] = {true, true, false, false};  // the object's own "filter" is ignored
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(node.scopes[i].weight, weights[i]) << i;
    EXPECT_EQ(node.scopes[i].filter != nullptr, filtered[i]) << i;
  }
  EXPECT_EQ(node.scopes[0].filter->kind(), QueryKind::kTerm);
  EXPECT_EQ(node.max_boost, 3.0f);
  EXPECT_EQ(node.min_score, 1.5f);
  // max_boost is optional and stays unset when the request leaves it out.
  EXPECT_FALSE(parse_ok(R"({"function_score": {}})").as<Query::FunctionScore>().max_boost);

  // A malformed filter is the request's error, as any child query's.
  EXPECT_EQ(parse_error(json(R"({"function_score": {"functions": [
                {"filter": {"term": 1}, "weight": 2}]}})")),
            parse_error(json(R"({"term": 1})")));
}

// Only numeric params are kept, as doubles. The string and boolean params are dropped, which
// leaves exactly two entries. With no query key, the script wraps match_all.
TEST(ParseQuery, ScriptScoreKeepsNumericParams) {
  const Query query = parse_ok(R"({"script_score": {
      "script": {"source": "_score * params.w",
                 "params": {"w": 2, "n": -1, "s": "x", "b": true}}}})");
  const auto& node = query.as<Query::ScriptScore>();
  EXPECT_EQ(node.query->kind(), QueryKind::kMatchAll);
  EXPECT_EQ(node.source, "_score * params.w");
  EXPECT_EQ(node.params.size(), 2u);
  EXPECT_EQ(node.params.at("w"), 2.0);
  EXPECT_EQ(node.params.at("n"), -1.0);
}

// exists reads its field name, and prefix reads a long-form value, each as plain text.
TEST(ParseQuery, TermLevelShapes) {
  EXPECT_EQ(parse_ok(R"({"exists": {"field": "title"}})").as<Query::Exists>().field, "title");
  EXPECT_EQ(parse_ok(R"({"prefix": {"f": {"value": "ca"}}})").as<Query::Prefix>().value, "ca");

  // regexp, wildcard and span_term take other scalar and non-scalar values as display text.
  struct PatternCase {
    const char* request;
    const char* pattern;
  };
  const PatternCase patterns[] = {
      {R"({"wildcard": {"f": "c?t*"}})", "c?t*"},
      {R"({"wildcard": {"f": {"value": "a*"}}})", "a*"},
      {R"({"wildcard": {"f": 12}})", "12"},
      {R"({"wildcard": {"f": null}})", "null"},
      {R"({"wildcard": {"f": [1, "a"]}})", R"([1,"a"])"},
      {R"({"wildcard": {"f": 1.0}})", "1.0"},
  };
  // For wildcard, a non-string value is stored as compact JSON text: 12, null, the array without
  // spaces, and 1.0 with its decimal point kept.
  for (const PatternCase& p : patterns) {
    EXPECT_EQ(parse_ok(p.request).as<Query::Wildcard>().pattern, p.pattern) << p.request;
  }
  EXPECT_EQ(parse_ok(R"({"span_term": {"f": false}})").as<Query::SpanTerm>().value, "false");
  const Query regexp_query = parse_ok(R"({"regexp": {"f": {"value": "ab.*"}}})");
  const auto& regexp = regexp_query.as<Query::Regexp>();
  EXPECT_EQ(regexp.field, "f");
  EXPECT_EQ(regexp.pattern, "ab.*");

  // fuzziness is taken from a non-negative integer. AUTO, 1.0, -1 and the short form each leave
  // the default of 2.
  struct FuzzyCase {
    const char* request;
    const char* value;
    uint32_t fuzziness;
  };
  const FuzzyCase fuzzy[] = {
      {R"({"fuzzy": {"f": "cat"}})", "cat", 2},
      {R"({"fuzzy": {"f": {"value": "cat", "fuzziness": 1}}})", "cat", 1},
      {R"({"fuzzy": {"f": {"value": "cat", "fuzziness": 0}}})", "cat", 0},
      {R"({"fuzzy": {"f": {"value": "cat", "fuzziness": "AUTO"}}})", "cat", 2},
      {R"({"fuzzy": {"f": {"value": "cat", "fuzziness": 1.0}}})", "cat", 2},
      {R"({"fuzzy": {"f": {"value": "cat", "fuzziness": -1}}})", "cat", 2},
      {R"({"fuzzy": {"f": {"value": "cat", "fuzziness": 4294967297}}})", "cat", 1},
      {R"({"fuzzy": {"f": 5}})", "5", 2},
  };
  for (const FuzzyCase& f : fuzzy) {
    const Query node_query = parse_ok(f.request);
  const auto& node = node_query.as<Query::Fuzzy>();
    EXPECT_EQ(node.value, f.value) << f.request;
    EXPECT_EQ(node.fuzziness, f.fuzziness) << f.request;
  }
}

// Numeric bounds become doubles, and the format option is accepted beside them. Null and boolean
// bounds leave the bound unset without raising an error.
TEST(ParseQuery, RangeBounds) {
  const Query numeric_query =
      parse_ok(R"({"range": {"n": {"gte": 10, "lt": 20.5, "gt": -3, "format": "x"}}})");
  const auto& numeric = numeric_query.as<Query::Range>();
  EXPECT_EQ(numeric.field, "n");
  EXPECT_EQ(numeric.gte, 10.0);
  EXPECT_EQ(numeric.gt, -3.0);
  EXPECT_EQ(numeric.lt, 20.5);
  EXPECT_FALSE(numeric.lte.has_value());

  const Query unbounded_query = parse_ok(R"({"range": {"n": {"gte": null, "lte": true}}})");
  const auto& unbounded = unbounded_query.as<Query::Range>();
  EXPECT_FALSE(unbounded.gte || unbounded.gt || unbounded.lte || unbounded.lt);

  // Strings are read as numbers or dates instead of being dropped.
  const Query dates_query = parse_ok(R"({"range": {"d": {"gte": "2024-01-01", "lt": "1.5e3"}}})");
  const auto& dates = dates_query.as<Query::Range>();
  EXPECT_EQ(dates.gte, 1704067200000.0);
  EXPECT_EQ(dates.lt, 1500.0);
}

// A bound is first read as a whole finite number, with no sign prefix and no surrounding spaces.
// Failing that, it is read as a date, giving milliseconds since the epoch in UTC: the day after
// the epoch is 86400000 and the day before is -86400000. A zone offset is subtracted, so +02:00
// gives 7200000 less than the same time in Z, and .250 adds 250 ms.
TEST(ParseRangeBound, NumbersThenDates) {
  struct Case {
    const char* text;
    std::optional<double> expected;  // nullopt: invalid bound
  };
  const Case cases[] = {
      {"10", 10.0},
      {"-2.5", -2.5},
      {".5", 0.5},
      {"1e3", 1000.0},
      {"1970-01-01", 0.0},
      {"1970-01-02", 86400000.0},
      {"1969-12-31", -86400000.0},
      {"2024-02-29", 1709164800000.0},
      {"2024-03-01T12:30:00Z", 1709296200000.0},
      {"2024-03-01T12:30:00+02:00", 1709289000000.0},
      {"2024-03-01T12:30:00.250Z", 1709296200250.0},
      // Not strict ISO 8601, but year-month-day before "T": midnight of that day.
      {"2024-3-1T00:00", 1709251200000.0},
      {"2024-03-01Tnoon", 1709251200000.0},
      {"", std::nullopt},
      {" 10", std::nullopt},
      {"+10", std::nullopt},
      {"nan", std::nullopt},
      {"inf", std::nullopt},
      {"1e999", std::nullopt},
      {"10 ", std::nullopt},
      {"now-1d", std::nullopt},
      {"2024-01", std::nullopt},
      {"2024-1-1", std::nullopt},  // shorter than a full date
      {"2024-13-01", std::nullopt},
      {"2024-00-10", std::nullopt},
      {"2024-01-32", std::nullopt},
      {"2024-01-01-05", std::nullopt},
      {"99999999999999999999-01-01", std::nullopt},
      {"abcd-ef-gh", std::nullopt},
  };
  for (const Case& c : cases) {
    Result<double> bound = parse_range_bound(c.text);
    if (c.expected) {
      ASSERT_TRUE(bound.ok()) << c.text;
      EXPECT_EQ(*bound, *c.expected) << c.text;
    } else {
      // The full display() is compared, so the "invalid query: " prefix and the quoted original
      // text are part of what parse_range_bound returns on its own.
      ASSERT_FALSE(bound.ok()) << c.text << " -> " << *bound;
      EXPECT_EQ(bound.error().display(),
                std::string("invalid query: range query: invalid bound '") + c.text + "'");
    }
  }
}

// Patterns are compiled when the request is parsed, so a bad pattern is a parse error even deep
// inside a bool should clause. Only the fixed prefix and a non-empty remainder are checked.
TEST(ParseQuery, RegexpPatternsMustCompile) {
  // RE2's own message follows the prefix.
  const std::string message = parse_error(json(R"({"regexp": {"f": "("}})"));
  EXPECT_EQ(message.rfind("invalid regexp pattern: ", 0), 0u) << message;
  EXPECT_GT(message.size(), std::string("invalid regexp pattern: ").size());
  EXPECT_EQ(parse_error(json(R"({"bool": {"should": {"regexp": {"f": {"value": "a[b"}}}}})"))
                .rfind("invalid regexp pattern: ", 0),
            0u);
  // Look-around and back-references are not part of the syntax.
  EXPECT_NE(parse_error(json(R"({"regexp": {"f": "(a)\\1"}})")), "<parsed as regexp>");
  // The empty pattern, explicit anchors, alternation, and \w beside a non-ASCII literal all
  // compile.
  for (const char* ok : {R"({"regexp": {"f": "ab.*"}})", R"({"regexp": {"f": "^ab$"}})",
                         R"({"regexp": {"f": ""}})", R"({"regexp": {"f": "\\w+é"}})",
                         R"({"regexp": {"f": "a|b"}})"}) {
    EXPECT_EQ(parse_ok(ok).kind(), QueryKind::kRegexp) << ok;
  }
}

// regexp_query_expression puts ^ and $ around every pattern, even one that is already anchored, so
// ^ab becomes ^^ab$. Alternation is not grouped, so a|b becomes ^a|b$. In the next table, that
// lets a partial match accept ax through ^a and xb through b$, while rejecting xa.
TEST(RegexpQuery, AnchorsUnlessAlreadyAnchored) {
  struct Case {
    const char* pattern;
    const char* expression;
  };
  const Case cases[] = {
      {"ab", "^ab$"},     {"^ab$", "^ab$"}, {"^ab", "^^ab$"}, {"ab$", "^ab$$"},
      {"a|b", "^a|b$"},   {"", "^$"},       {"^", "^^$"},     {"$", "^$$"},
  };
  for (const Case& c : cases) EXPECT_EQ(regexp_query_expression(c.pattern), c.expression);

  struct MatchCase {
    const char* pattern;
    const char* term;
    bool matches;
  };
  const MatchCase matches[] = {
      {"ab", "ab", true},    {"ab", "abc", false}, {"ab.*", "abc", true},
      {"a|b", "ax", true},   {"a|b", "xb", true},  {"a|b", "xa", false},
      {"\\w+", "été", true}, {"\\d", "٣", true},
  };
  // compile_regexp_query compiles the anchored expression. The last two rows show that the result
  // accepts non-ASCII letters for \w and non-ASCII digits for \d.
  for (const MatchCase& m : matches) {
    Result<std::unique_ptr<const re2::RE2>> re = compile_regexp_query(m.pattern);
    ASSERT_TRUE(re.ok()) << m.pattern;
    EXPECT_EQ(re2::RE2::PartialMatch(m.term, **re), m.matches) << m.pattern << " " << m.term;
  }
}

// span_near gathers the values of its span_term clauses in order, and records the single field
// they share. A negative slop becomes 0, and a non-boolean in_order keeps the default true.
TEST(ParseQuery, SpanQueries) {
  const Query near = parse_ok(R"({"span_near": {
      "clauses": [{"span_term": {"body": "quick"}}, {"span_term": {"body": {"value": "fox"}}}],
      "slop": 2, "in_order": false}})");
  const auto& node = near.as<Query::SpanNear>();
  EXPECT_EQ(node.field, "body");
  EXPECT_EQ(node.terms, (std::vector<std::string>{"quick", "fox"}));
  EXPECT_EQ(node.slop, 2u);
  EXPECT_FALSE(node.in_order);

  const Query defaults_query =
      parse_ok(R"({"span_near": {"clauses": [{"span_term": {"b": "x"}}], "slop": -1,
                                 "in_order": 0}})");
  const auto& defaults = defaults_query.as<Query::SpanNear>();
  EXPECT_EQ(defaults.slop, 0u);
  EXPECT_TRUE(defaults.in_order);

  const Query first = parse_ok(R"({"span_first": {"match": {"span_term": {"b": "x"}}, "end": 3}})");
  EXPECT_EQ(first.as<Query::SpanFirst>().end, 3u);
  EXPECT_EQ(first.as<Query::SpanFirst>().match->as<Query::SpanTerm>().value, "x");

  const Query span_not = parse_ok(
      R"({"span_not": {"include": {"span_term": {"b": "x"}},
                       "exclude": {"span_term": {"b": "y"}}}})");
  EXPECT_EQ(span_not.as<Query::SpanNot>().include->as<Query::SpanTerm>().value, "x");
  EXPECT_EQ(span_not.as<Query::SpanNot>().exclude->as<Query::SpanTerm>().value, "y");
}

// Points written as [lon, lat] arrays are stored as GeoPoint{lat, lon}, so the top_left [-74.1,
// 40.73] becomes {40.73, -74.1}. The distance is kept as its text, "12km", and is converted by
// geo_distance_km later.
TEST(ParseQuery, GeoQueries) {
  const Query distance =
      parse_ok(R"({"geo_distance": {"distance": "12km", "loc": {"lat": 40.5, "lon": -73.25}}})");
  const auto& d = distance.as<Query::GeoDistance>();
  EXPECT_EQ(d.field, "loc");
  EXPECT_EQ(d.point, (GeoPoint{40.5, -73.25}));
  EXPECT_EQ(d.distance, "12km");
  // The field is the first key other than "distance", wherever "distance" sorts.
  EXPECT_EQ(parse_ok(R"({"geo_distance": {"distance": "1", "a": [1, 2], "z": "bad"}})")
                .as<Query::GeoDistance>()
                .field,
            "a");
  // A string point is read as lat then lon, with a space allowed after the comma, so "3, 4" gives
  // lat 3 and lon 4.
  EXPECT_EQ(parse_ok(R"({"geo_distance": {"distance": "1", "z": "3, 4"}})")
                .as<Query::GeoDistance>()
                .point,
            (GeoPoint{3, 4}));

  const Query box = parse_ok(R"({"geo_bounding_box": {"loc": {
      "top_left": [-74.1, 40.73], "bottom_right": "40.01, -71.12"}}})");
  const auto& b = box.as<Query::GeoBoundingBox>();
  EXPECT_EQ(b.field, "loc");
  EXPECT_EQ(b.top_left, (GeoPoint{40.73, -74.1}));
  EXPECT_EQ(b.bottom_right, (GeoPoint{40.01, -71.12}));

  // With no relation, the default is intersects. The shape is kept as its JSON value, which
  // to_json writes back with keys in sorted order.
  const Query shape = parse_ok(
      R"({"geo_shape": {"area": {"shape": {"type": "Point", "coordinates": [1, 2]}}}})");
  const auto& s = shape.as<Query::GeoShape>();
  EXPECT_EQ(s.field, "area");
  EXPECT_EQ(s.relation, ShapeRelation::kIntersects);
  EXPECT_EQ(to_json(s.shape), R"({"coordinates":[1,2],"type":"Point"})");

  struct RelationCase {
    const char* relation;
    ShapeRelation expected;
  };
  // Relation names match in any case. A non-string relation such as 1 or null falls back to
  // intersects, whereas an unknown string fails with the message pinned in the error table.
  const RelationCase relations[] = {
      {R"("within")", ShapeRelation::kWithin},
      {R"("WITHIN")", ShapeRelation::kWithin},
      {R"("coveredby")", ShapeRelation::kCoveredBy},
      {R"("CONTAINS_PROPERLY")", ShapeRelation::kContainsProperly},
      {R"("disjoint")", ShapeRelation::kDisjoint},
      {"1", ShapeRelation::kIntersects},
      {"null", ShapeRelation::kIntersects},
  };
  for (const RelationCase& r : relations) {
    const std::string request =
        std::string(R"j({"geo_shape": {"a": {"shape": "POINT (1 2)", "relation": )j") + r.relation +
        "}}}";
    EXPECT_EQ(parse_ok(request).as<Query::GeoShape>().relation, r.expected) << r.relation;
  }
}

// parse_geo_point accepts three forms. The first is a "lat,lon" string, with spaces or tabs
// allowed around each number. The second is a [lon, lat] array of exactly two numbers. The third
// is an object with numeric lat and lon, where extra keys are ignored. Values are not
// range-checked: lat 100 and lon 500 are returned as written. Any other arity, non-numeric part,
// NaN or other JSON type gives nullopt.
TEST(GeoPointReader, AcceptsThreeForms) {
  struct Case {
    const char* value;
    std::optional<GeoPoint> expected;
  };
  const Case cases[] = {
      {R"("41.12,-71.34")", GeoPoint{41.12, -71.34}},
      {R"(" 41.12 ,\t-71.34 ")", GeoPoint{41.12, -71.34}},
      {R"([-71.34, 41.12])", GeoPoint{41.12, -71.34}},
      {R"([1, -2])", GeoPoint{-2, 1}},
      {R"({"lat": 100, "lon": 500, "z": 1})", GeoPoint{100, 500}},
      {R"("drm3btev3e86")", std::nullopt},
      {R"("1,2,3")", std::nullopt},
      {R"("1,")", std::nullopt},
      {R"("a,b")", std::nullopt},
      {R"("nan,1")", std::nullopt},
      {R"([1])", std::nullopt},
      {R"([1, 2, 3])", std::nullopt},
      {R"([1, "2"])", std::nullopt},
      {R"({"lat": 1})", std::nullopt},
      {R"({"lat": "1", "lon": 2})", std::nullopt},
      {R"(5)", std::nullopt},
      {R"(null)", std::nullopt},
  };
  // Each value goes through json() first, so string rows keep their JSON quotes in the table.
  for (const Case& c : cases) {
    EXPECT_EQ(parse_geo_point(json(c.value)), c.expected) << c.value;
  }
}

// geo_distance_km reads a number followed by an optional km, mi or m. Spaces are allowed around
// the text and before the unit. A bare number means metres, so 500 is 0.5 km, and 2mi is 2 ×
// 1.60934 = 3.21868 km. Units are case-sensitive. An empty string, a missing number or an unknown
// unit gives 0 rather than an error.
TEST(GeoDistanceText, UnitsInKilometres) {
  struct Case {
    const char* text;
    double km;
  };
  const Case cases[] = {
      {"12km", 12.0},    {" 12km ", 12.0}, {"12 km", 12.0}, {"2mi", 3.21868},
      {"500m", 0.5},     {"500", 0.5},     {"1.5e3", 1.5},  {"", 0.0},
      {"km", 0.0},       {"ten km", 0.0},  {"12ft", 0.0},   {"12KM", 0.0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(geo_distance_km(c.text), c.km) << c.text;
}

// The request nests 200 bool levels as text, with the closing brackets repeated to match. The walk
// follows must.front() through each bool level to the term leaf and counts exactly 200. Moving the
// root hands the whole tree to the new Query, which then releases all levels at the end of scope.
TEST(ParseQuery, DeepTreesOwnTheirChildren) {
  // A tree of moderate depth parses and is released without leaks (checked under ASan).
  std::string request;
  for (int i = 0; i < 200; ++i) request += R"({"bool": {"must": [)";
  request += R"({"term": {"f": "x"}})";
  for (int i = 0; i < 200; ++i) request += "]}}";
  Query query = parse_ok(request);
  int depth = 0;
  const Query* node = &query;
  while (const auto* b = node->get_if<Query::Bool>()) {
    node = &b->must.front();
    ++depth;
  }
  EXPECT_EQ(depth, 200);
  EXPECT_EQ(node->kind(), QueryKind::kTerm);
  Query moved = std::move(query);
  EXPECT_EQ(moved.kind(), QueryKind::kBool);
}

}  // namespace
}  // namespace kesa

namespace kesa {
namespace {

// A positive count is capped at the clause total, so 5 of 3 is 3. A negative count means that many
// fewer than the total, floored at 0, so -1 of 3 is 2. A percentage rounds down: 67% of 3 is 2.01,
// which gives 2. A negative percentage removes the rounded-down share: -34% of 3 removes 1.02,
// floored to 1, which leaves 2. The int64 extremes clamp to 0 or to the clause total.
TEST(MinimumShouldMatch, ResolvesCountsAndShares) {
  struct Case {
    MinimumShouldMatch rule;
    uint64_t clauses;
    uint64_t required;
  };
  const Case cases[] = {
      {{2, false}, 3, 2},   {{5, false}, 3, 3},    {{0, false}, 3, 0},   {{-1, false}, 3, 2},
      {{-3, false}, 3, 0},  {{-9, false}, 3, 0},   {{50, true}, 3, 1},   {{67, true}, 3, 2},
      {{100, true}, 3, 3},  {{250, true}, 3, 3},   {{-25, true}, 4, 3},  {{-34, true}, 3, 2},
      {{-100, true}, 3, 0}, {{-250, true}, 3, 0},  {{75, true}, 0, 0},   {{INT64_MIN, false}, 3, 0},
      {{INT64_MAX, false}, 3, 3}, {{INT64_MIN, true}, 3, 0}, {{INT64_MAX, true}, 3, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_minimum_should_match(c.rule, c.clauses), c.required)
        << c.rule.value << (c.rule.percent ? "%" : "") << " of " << c.clauses;
  }
}

// With automatic fuzziness {true, 0, 3, 6}, tokens shorter than 3 characters allow 0 edits,
// lengths 3 to 5 allow 1, and 6 or more allow 2. Length is counted in characters, not bytes: éé is
// 4 bytes but 2 characters, so it gets 0 edits. Non-automatic fuzziness returns its fixed count
// whatever the token length.
TEST(Fuzziness, AutomaticEditsFollowTheTokenLengthInCharacters) {
  const Fuzziness automatic{true, 0, 3, 6};
  const std::pair<const char*, uint32_t> cases[] = {
      {"", 0},      {"ab", 0},      {"abc", 1},     {"abcde", 1},
      {"abcdef", 2}, {"ééé", 1},     {"éé", 0},      {"☕☕☕☕☕☕", 2},
  };
  for (const auto& [token, edits] : cases) EXPECT_EQ(fuzziness_edits(automatic, token), edits);
  EXPECT_EQ(fuzziness_edits(Fuzziness{false, 1}, "abcdefgh"), 1u);
  EXPECT_EQ(fuzziness_edits(Fuzziness{true, 0, 2, 4}, "ab"), 1u);
}

// "AND" sets require_all. minimum_should_match takes a signed integer or a signed whole
// percentage. "AUTO:2,5" keeps both thresholds, and the prefix and expansion limits are read as
// unsigned counts.
TEST(ParseQuery, MatchOptionsAndTheirErrors) {
  const Query match = parse_ok(
      R"({"match": {"t": {"query": "a b", "operator": "AND", "minimum_should_match": "-25%",
          "fuzziness": "AUTO:2,5", "prefix_length": 1, "max_expansions": 7}}})");
  const MatchOptions& options = match.as<Query::Match>().options;
  EXPECT_TRUE(options.require_all);
  EXPECT_EQ(options.minimum_should_match, (MinimumShouldMatch{-25, true}));
  EXPECT_EQ(options.fuzziness, (Fuzziness{true, 0, 2, 5}));
  EXPECT_EQ(options.prefix_length, 1u);
  EXPECT_EQ(options.max_expansions, 7u);
  // The short form and an object without options keep the plain match.
  EXPECT_EQ(parse_ok(R"({"match": {"t": "a"}})").as<Query::Match>().options, MatchOptions{});

  // Each bad option value is echoed in the message as it was written, with a non-string shown as
  // JSON text: '1', '[]', 'true'. A single AUTO threshold, a low threshold above the high one, a
  // negative fuzziness and a fractional percentage are all rejected. In range, a key the parser
  // does not know is an error, so a stray trailing space in "lte " is caught.
  const ErrorCase errors[] = {
      {R"({"match": {"t": {"query": "a", "operator": 1}}})",
       "match query: invalid operator '1'"},
      {R"({"match": {"t": {"query": "a", "minimum_should_match": "1.5%"}}})",
       "match query: invalid minimum_should_match '1.5%'"},
      {R"({"match": {"t": {"query": "a", "minimum_should_match": []}}})",
       "match query: invalid minimum_should_match '[]'"},
      {R"({"match": {"t": {"query": "a", "fuzziness": "AUTO:5"}}})",
       "match query: invalid fuzziness 'AUTO:5'"},
      {R"({"match": {"t": {"query": "a", "fuzziness": "AUTO:6,3"}}})",
       "match query: invalid fuzziness 'AUTO:6,3'"},
      {R"({"match": {"t": {"query": "a", "fuzziness": -1}}})",
       "match query: invalid fuzziness '-1'"},
      {R"({"bool": {"should": [], "minimum_should_match": true}})",
       "bool query: invalid minimum_should_match 'true'"},
      {R"({"range": {"n": {"gte": 1, "lte ": 2}}})", "range query: unknown key 'lte '"},
  };
  for (const ErrorCase& c : errors) EXPECT_EQ(parse_error(json(c.request)), c.message);
}

// Unbalanced quotes, stray operators, a lone backslash, unmatched parentheses and bytes that are
// not valid UTF-8 are all accepted, so problems in the user's query text never become parse
// errors. The request is built from Value objects, so the raw bytes reach the parser without
// passing through JSON text.
TEST(ParseQuery, SimpleQueryStringNeverFailsOnUserSyntax) {
  const char* texts[] = {"",      "\"",     "\"\"",   "+",        "-",    "|",   "||a||", "a\\",
                         "\\",    "*",      "(((",    ")a(",      "-+a",  "+-a", "a*b*",  "\"a b",
                         "a \"b", "é\"☕ -", "\xff\xfe", "+\"a b\"*", "- - -", "a|", "|a"};
  for (const char* text : texts) {
    Value request = Value(Object::from_members(
        {Member{"simple_query_string",
                Value(Object::from_members({Member{"query", Value(text)},
                                            Member{"fields", Value(Array{Value("t")})}}))}}));
    EXPECT_TRUE(parse_query(request).ok()) << text;
  }
}

}  // namespace
}  // namespace kesa
