/*
 * Checks how parse_request turns a JSON body into a SearchRequest: whether it is a bare query or a
 * full body, which defaults replace missing or mistyped members, and which inputs fail the whole
 * request with which message. Each test runs bodies through the two helpers below, which record a
 * failed expectation and still return a value so the other cases keep running.
 */
#include "kesa/search/request.h"

#include <gtest/gtest.h>

#include <string>

#include "kesa/core/json.h"
#include "test_support.h"

namespace kesa {
namespace {

using testing::json;

SearchRequest parse(std::string_view body, uint64_t default_size = 10) {
  auto request = parse_request(json(body), default_size);
  EXPECT_TRUE(request.ok()) << body << ": " << request.error().display();
  // A failed parse yields a default SearchRequest, so the checks that follow fail on their values
  // and do not crash on a missing result.
  return request.ok() ? std::move(request).value() : SearchRequest();
}

std::string parse_error(std::string_view body) {
  auto request = parse_request(json(body), 10);
  EXPECT_FALSE(request.ok()) << body;
  // An unexpected success yields an empty string, which then differs from every expected message.
  return request.ok() ? std::string() : request.error().display();
}

TEST(ParseRequest, BareQueryOrBody) {
  struct Case {
    const char* body;
    bool has_query;
    QueryKind kind;
    uint64_t size;
  };
  const Case cases[] = {
      {R"({"term": {"title": "x"}})", true, QueryKind::kTerm, 7},
      {R"({"query": {"term": {"title": "x"}}, "size": 3})", true, QueryKind::kTerm, 3},
      // One level of {"query": ...} nesting is removed.
      {R"({"query": {"query": {"term": {"a": "b"}}}})", true, QueryKind::kTerm, 7},
      // Any request key makes a body, even without a query.
      {R"({"size": 2})", false, QueryKind::kMatchAll, 2},
      {R"({"rescore": {"rescore_query": {"match_all": {}}}})", false, QueryKind::kMatchAll, 7},
      {R"({"aggs": {}})", false, QueryKind::kMatchAll, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // The default size is 7 rather than the usual 10, so a case expecting 7 shows that the body
    // had no "size" and the caller's default was used.
    const SearchRequest request = parse(c.body, 7);
    EXPECT_EQ(request.query != nullptr, c.has_query);
    // Guarded so that a missing query is reported by the check above, not by a null dereference.
    if (request.query && c.has_query) {
      EXPECT_EQ(request.query->kind(), c.kind);
    }
    EXPECT_EQ(request.size, c.size);
  }
}

TEST(ParseRequest, KeysOfTheWrongTypeFallBackToDefaults) {
  // Every member here has the wrong JSON type, and none of them makes the parse fail: -1 and 2.5
  // are not unsigned integers, "sort" and "search_after" are not arrays, and "collapse" is not an
  // object.
  const SearchRequest request = parse(
      R"({"size": -1, "from": 2.5, "sort": {"price": "asc"}, "search_after": 3,
          "collapse": "tag", "query": {"match_all": {}}})",
      9);
  EXPECT_EQ(request.size, 9u);
  EXPECT_EQ(request.from, 0u);
  // An object-shaped "sort" is dropped entirely; it is not read as a one-field sort.
  EXPECT_FALSE(request.sort.has_value());
  EXPECT_FALSE(request.search_after.has_value());
  EXPECT_FALSE(request.collapse.has_value());
  EXPECT_EQ(request.track_total_hits, TrackTotalHits::exact());
}

TEST(ParseRequest, PagingSortCollapseAndAggregations) {
  const SearchRequest request = parse(
      R"({"size": 5, "from": 5, "sort": ["price"], "search_after": [10],
          "collapse": {"field": "tag"}, "aggs": {"a": {"avg": {"field": "x"}}},
          "aggregations": {"b": {"sum": {"field": "x"}}, "c": []}})");
  EXPECT_EQ(request.size, 5u);
  EXPECT_EQ(request.from, 5u);
  ASSERT_TRUE(request.sort.has_value());
  ASSERT_EQ(request.sort->size(), 1u);
  EXPECT_EQ((*request.sort)[0].field, "price");
  ASSERT_TRUE(request.search_after.has_value());
  EXPECT_EQ((*request.search_after)[0], SortValue(int64_t{10}));
  EXPECT_EQ(request.collapse, "tag");
  // "aggs" wins over "aggregations", which is then not even read.
  ASSERT_TRUE(request.aggregations.has_value());
  ASSERT_EQ(request.aggregations->size(), 1u);
  EXPECT_EQ((*request.aggregations)[0].name, "a");
  const SearchRequest long_name = parse(R"({"aggregations": {"b": {"sum": {"field": "x"}}}})");
  ASSERT_TRUE(long_name.aggregations.has_value());
  EXPECT_EQ((*long_name.aggregations)[0].name, "b");
  // An empty aggregation object is a request for none; no member at all is no request.
  EXPECT_EQ(parse(R"({"aggs": {}})").aggregations->size(), 0u);
  EXPECT_FALSE(parse(R"({"size": 1})").aggregations.has_value());
}

TEST(ParseRequest, TrackTotalHits) {
  struct Case {
    const char* value;
    TrackTotalHits expected;
  };
  // A number becomes an upper limit, with negative and fractional numbers clamped to 0. Any value
  // that is neither a boolean nor a number, such as a string or null, keeps exact counting.
  // UINT64_MAX is kept as is.
  const Case cases[] = {
      {"true", TrackTotalHits::exact()},         {"false", TrackTotalHits::off()},
      {"5", TrackTotalHits::at_most(5)},         {"0", TrackTotalHits::at_most(0)},
      {"-3", TrackTotalHits::at_most(0)},        {"2.5", TrackTotalHits::at_most(0)},
      {R"("yes")", TrackTotalHits::exact()},     {"null", TrackTotalHits::exact()},
      {"18446744073709551615", TrackTotalHits::at_most(UINT64_MAX)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const SearchRequest request = parse(std::string(R"({"track_total_hits": )") + c.value + "}");
    EXPECT_EQ(request.track_total_hits, c.expected);
  }
}

TEST(ParseRequest, Knn) {
  const SearchRequest defaults = parse(R"({"knn": {"field": "v", "query_vector": [1, 2.5, "x"]}})");
  ASSERT_TRUE(defaults.knn.has_value());
  EXPECT_EQ(defaults.knn->field, "v");
  // The string "x" is skipped, not rejected, so the vector keeps only the two numbers.
  EXPECT_EQ(defaults.knn->query_vector, (std::vector<float>{1.0f, 2.5f}));
  EXPECT_EQ(defaults.knn->k, 10u);
  // With no "num_candidates", it is twice k: 2 x 10 = 20 here and 2 x 7 = 14 below.
  EXPECT_EQ(defaults.knn->num_candidates, 20u);
  EXPECT_EQ(defaults.query, nullptr);

  const SearchRequest given = parse(R"({"knn": {"field": "v", "query_vector": [], "k": 7}})");
  EXPECT_EQ(given.knn->num_candidates, 14u);
  const SearchRequest huge =
      parse(R"({"knn": {"field": "v", "query_vector": [], "k": 18446744073709551615}})");
  // Doubling 18446744073709551615 would wrap around; the expected value shows it saturates at
  // UINT64_MAX instead.
  EXPECT_EQ(huge.knn->num_candidates, UINT64_MAX);
  // A "knn" that is not an object is ignored without an error, unlike an object missing "field".
  EXPECT_FALSE(parse(R"({"knn": 3})").knn.has_value());
}

TEST(ParseRequest, Errors) {
  struct Case {
    const char* body;
    const char* message;
  };
  const Case cases[] = {
      {R"({"knn": {"query_vector": [1, 2]}})", "invalid query: knn requires 'field'"},
      {R"({"knn": {"field": 1, "query_vector": [1, 2]}})", "invalid query: knn requires 'field'"},
      {R"({"knn": {"field": "v", "query_vector": "1,2"}})",
       "invalid query: knn requires 'query_vector'"},
      {R"("text")", "invalid query: query must be a JSON object"},
      {R"({"query": 3})", "invalid query: query must be a JSON object"},
      // The aggregation reader's errors fail the request, whichever member holds them.
      {R"({"aggs": []})", "invalid query: aggs must be an object"},
      {R"({"aggregations": {"a": {}}})", "invalid query: aggregation 'a' has no type"},
      {R"({"aggs": {"a": {"median": {}}}})",
       "unsupported query type: unknown aggregation type: median"},
      {R"({"query": {"match_all": {}}, "aggs": {"b": {"avg": 1}, "a": {"sum": {}}}})",
       "invalid query: sum requires 'field'"},
  };
  // The last case lists "b" before "a", yet the expected message is about the sum in "a". The test
  // pins down which aggregation's error is reported.
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.body), c.message) << c.body;

  // A pattern that does not compile is a request error, in the query and in the rescore query.
  EXPECT_NE(parse_error(R"({"query": {"regexp": {"t": "a("}}})").find("invalid regexp pattern"),
            std::string::npos);
  // The bad pattern in the rescore query must also fail parsing, so the error does not surface
  // only later, at search time.
  EXPECT_NE(parse_error(R"({"rescore": {"rescore_query": {"regexp": {"t": "a("}}}})")
                .find("invalid regexp pattern"),
            std::string::npos);
}

TEST(ParseRequest, Rescore) {
  const SearchRequest full = parse(
      R"({"rescore": {"window_size": 3, "query": {"rescore_query": {"query": {"term": {"a": "b"}}},
          "query_weight": 0.5, "rescore_query_weight": 2, "score_mode": "max"}}})");
  ASSERT_TRUE(full.rescore.has_value());
  EXPECT_EQ(full.rescore->query->kind(), QueryKind::kTerm);
  EXPECT_EQ(full.rescore->window_size, 3u);
  EXPECT_EQ(full.rescore->query_weight, 0.5f);
  EXPECT_EQ(full.rescore->rescore_query_weight, 2.0f);
  EXPECT_EQ(full.rescore->score_mode, RescoreMode::kMax);

  // Without R["query"], the rescore query is R["rescore_query"] and the weights are defaults.
  const SearchRequest flat =
      parse(R"({"rescore": {"rescore_query": {"match_all": {}}, "score_mode": "max"}})");
  // In the flat form, "score_mode" sits beside "rescore_query" and is not read, which is why the
  // mode below stays kTotal instead of kMax.
  ASSERT_TRUE(flat.rescore.has_value());
  EXPECT_EQ(flat.rescore->window_size, 10u);
  EXPECT_EQ(flat.rescore->query_weight, 1.0f);
  EXPECT_EQ(flat.rescore->score_mode, RescoreMode::kTotal);

  struct Mode {
    const char* text;
    RescoreMode mode;
  };
  // "MAX" falls back to kTotal, so mode names are matched case-sensitively and unknown names do
  // not fail the parse.
  for (const Mode& m : {Mode{"avg", RescoreMode::kAvg}, Mode{"min", RescoreMode::kMin},
                        Mode{"multiply", RescoreMode::kMultiply},
                        Mode{"total", RescoreMode::kTotal}, Mode{"MAX", RescoreMode::kTotal}}) {
    const SearchRequest request = parse(
        std::string(
            R"({"rescore": {"query": {"rescore_query": {"match_all": {}}, "score_mode": ")") +
        m.text + "\"}}}");
    EXPECT_EQ(request.rescore->score_mode, m.mode) << m.text;
  }

  // R["query"] without a rescore query: no rescore, even when R["rescore_query"] exists.
  EXPECT_FALSE(parse(R"({"rescore": {"query": {}, "rescore_query": {"match_all": {}}}})")
                   .rescore.has_value());
  // A "rescore" that is not an object yields no rescore and no error.
  EXPECT_FALSE(parse(R"({"rescore": []})").rescore.has_value());
}

}  // namespace
}  // namespace kesa
