// The geo query weights over real segments: which documents match, through a scorer and through
// bulk collection alike, with what score, and how they combine with other queries.
#include "kesa/query/geo_weights.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kesa/core/json.h"
#include "kesa/query/create_weight.h"
#include "kesa/query/parser.h"
#include "kesa/segment/reader.h"
#include "test_support.h"

namespace kesa {
namespace {

// (segment, document) -> score.
using Matches = std::map<std::pair<size_t, uint32_t>, float>;

constexpr const char* kMapping = R"({"properties": {"place": {"type": "geo_point"},
    "area": {"type": "geo_shape"}, "name": {"type": "keyword"}, "body": {"type": "text"}}})";

// Three segments: points and shapes with documents lacking them in between, a segment whose
// documents have no geo value at all, and one more with points.
SearchSnapshot geo_snapshot() {
  return testing::snapshot_of(
      kMapping,
      {{
           R"({"name": "origin", "place": [0, 0], "body": "cafe"})",
           R"({"name": "north", "place": "1,0", "body": "cafe bar"})",
           R"({"name": "nothing", "body": "cafe"})",
           R"({"name": "beyond", "place": {"lat": 1.01, "lon": 0}})",
           R"({"name": "corner", "place": [10, 10],
               "area": {"type": "Polygon",
                        "coordinates": [[[0, 0], [10, 0], [10, 10], [0, 10], [0, 0]]]}})",
           R"({"name": "far corner", "place": [-10, -10], "body": "bar",
               "area": {"type": "Point", "coordinates": [20, 20]}})",
           R"({"name": "just outside", "place": [10.0001, 0]})",
       },
       {
           R"({"name": "plain", "body": "cafe"})",
           R"({"name": "bad point", "place": "41.12", "area": {"type": "POINT"}})",
       },
       {
           R"({"name": "wrapped", "place": [179.5, 0], "body": "cafe",
               "area": {"type": "envelope", "coordinates": [[-1, 11], [11, -1]]}})",
           R"({"name": "origin again", "place": "0, 0", "body": "cafe"})",
       }});
}

class GeoWeights : public ::testing::Test {
 protected:
  Result<std::unique_ptr<Weight>> compile(std::string_view query_json) const {
    auto query = parse_query(*parse_json(query_json));
    EXPECT_TRUE(query.ok()) << query_json;
    return create_weight(*query, snapshot_, false);
  }

  // Every segment's matches through the weight's scorers.
  Matches by_scorer(const Weight& weight) const {
    Matches out;
    for (size_t s = 0; s < snapshot_.segments.size(); ++s) {
      auto supplier = weight.scorer(*snapshot_.segments[s]);
      EXPECT_TRUE(supplier.ok());
      if (!supplier.ok() || !*supplier) continue;
      auto scorer = (*supplier)->get();
      for (uint32_t d = scorer->doc(); d != NO_MORE_DOCS; d = scorer->next()) {
        out[{s, d}] = scorer->score();
      }
    }
    return out;
  }

  // The same through bulk collection, checking that documents come in increasing order;
  // nullopt when the weight declines bulk collection of a segment.
  std::optional<Matches> by_collect_all(const Weight& weight) const {
    struct Feed final : SegmentCollector {
      Matches* out = nullptr;
      size_t segment = 0;
      uint64_t fed = 0;
      uint32_t last = 0;
      void collect(uint32_t doc, float score) override {
        EXPECT_TRUE(fed == 0 || doc > last) << doc;
        ++fed;
        last = doc;
        (*out)[{segment, doc}] = score;
      }
    };
    Matches out;
    for (size_t s = 0; s < snapshot_.segments.size(); ++s) {
      Feed feed;
      feed.out = &out;
      feed.segment = s;
      auto fed = weight.collect_all(*snapshot_.segments[s], feed, static_cast<uint32_t>(s));
      EXPECT_TRUE(fed.ok());
      if (!fed.ok() || !fed->has_value()) return std::nullopt;
      EXPECT_EQ(**fed, feed.fed);
    }
    return out;
  }

  // The names of the matching documents, sorted, after checking that every match scores
  // `score` (when given) and, for a geo query, that bulk collection feeds what the scorers give.
  std::vector<std::string> names(std::string_view query_json,
                                 std::optional<float> score = 1.0f) const {
    auto weight = compile(query_json);
    EXPECT_TRUE(weight.ok()) << query_json << ": "
                             << (weight.ok() ? "" : weight.error().display());
    if (!weight.ok()) return {};
    const Matches scored = by_scorer(**weight);
    if (query_json.starts_with(R"({"geo_)")) {
      const std::optional<Matches> fed = by_collect_all(**weight);
      EXPECT_TRUE(fed.has_value()) << query_json;
      if (fed) {
        EXPECT_EQ(*fed, scored) << query_json;
      }
    }
    std::vector<std::string> out;
    for (const auto& [key, got] : scored) {
      if (score) {
        EXPECT_EQ(got, *score) << query_json;
      }
      auto source = snapshot_.segments[key.first]->get_source(key.second);
      const Value doc = parse_json(**source).value();
      out.push_back(doc.find("name")->as_string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  SearchSnapshot snapshot_ = geo_snapshot();
};

using Names = std::vector<std::string>;

TEST_F(GeoWeights, DistanceQueries) {
  const struct {
    const char* query;
    Names expected;
  } cases[] = {
      // (1, 0) is about 111.19 km from the origin, (1.01, 0) about 112.3 km.
      {R"({"geo_distance": {"distance": "111.2km", "place": [0, 0]}})",
       {"north", "origin", "origin again"}},
      {R"({"geo_distance": {"distance": "111200m", "place": "0,0"}})",
       {"north", "origin", "origin again"}},
      {R"({"geo_distance": {"distance": " 111200 ", "place": {"lat": 0, "lon": 0}}})",
       {"north", "origin", "origin again"}},
      {R"({"geo_distance": {"distance": "69.1mi", "place": [0, 0]}})",
       {"north", "origin", "origin again"}},
      {R"({"geo_distance": {"distance": "112.4km", "place": [0, 0]}})",
       {"beyond", "north", "origin", "origin again"}},
      // Distance 0 matches the query point itself, and text that does not read means 0.
      {R"({"geo_distance": {"distance": "0km", "place": [0, 0]}})", {"origin", "origin again"}},
      {R"({"geo_distance": {"distance": "near", "place": [10, 10]}})", {"corner"}},
      // Across the antimeridian: -179.5 is one degree from 179.5.
      {R"({"geo_distance": {"distance": "112km", "place": [-179.5, 0]}})", {"wrapped"}},
      // A negative distance matches nothing, without an error.
      {R"({"geo_distance": {"distance": "-5km", "place": [0, 0]}})", {}},
      // Fields without points: a keyword, a shape field, a field no segment has.
      {R"({"geo_distance": {"distance": "20000km", "name": [0, 0]}})", {}},
      {R"({"geo_distance": {"distance": "20000km", "area": [0, 0]}})", {}},
      {R"({"geo_distance": {"distance": "20000km", "missing": [0, 0]}})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(c.query), c.expected) << c.query;
}

TEST_F(GeoWeights, BoundingBoxQueries) {
  const struct {
    const char* query;
    Names expected;
  } cases[] = {
      // Edges are inclusive: (10, 10) and (-10, -10) lie on them, (0, 10.0001) beyond.
      {R"({"geo_bounding_box": {"place": {"top_left": [-10, 10], "bottom_right": [10, -10]}}})",
       {"beyond", "corner", "far corner", "north", "origin", "origin again"}},
      {R"({"geo_bounding_box": {"place": {"top_left": "1.005,-1", "bottom_right": "0,0"}}})",
       {"north", "origin", "origin again"}},
      // North below south, or west east of east: nothing, without an error.
      {R"({"geo_bounding_box": {"place": {"top_left": [-10, -10], "bottom_right": [10, 10]}}})",
       {}},
      {R"({"geo_bounding_box": {"place": {"top_left": [170, 10], "bottom_right": [-170, -10]}}})",
       {}},
      {R"({"geo_bounding_box": {"name": {"top_left": [-10, 10], "bottom_right": [10, -10]}}})",
       {}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(c.query), c.expected) << c.query;
}

TEST_F(GeoWeights, ShapeQueries) {
  const std::string square =
      R"({"type": "polygon", "coordinates": [[[0, 0], [10, 0], [10, 10], [0, 10], [0, 0]]]})";
  const struct {
    std::string query;
    Names expected;
  } cases[] = {
      {R"({"geo_shape": {"area": {"shape": {"type": "Point", "coordinates": [5, 5]}}}})",
       {"corner", "wrapped"}},
      {R"({"geo_shape": {"area": {"shape": {"type": "Point", "coordinates": [5, 5]},
           "relation": "CONTAINS"}}})",
       {"corner", "wrapped"}},
      {R"({"geo_shape": {"area": {"shape": {"type": "envelope",
           "coordinates": [[-1, 11], [11, -1]]}, "relation": "within"}}})",
       {"corner", "wrapped"}},
      {R"({"geo_shape": {"area": {"shape": {"type": "Point", "coordinates": [10, 5]},
           "relation": "touches"}}})",
       {"corner"}},
      {R"({"geo_shape": {"area": {"shape": {"type": "Point", "coordinates": [10, 5]},
           "relation": "contains_properly"}}})",
       {"wrapped"}},
      {R"({"geo_shape": {"area": {"shape": )" + square + R"(, "relation": "equals"}}})",
       {"corner"}},
      {R"({"geo_shape": {"area": {"shape": {"type": "Point", "coordinates": [20, 20]},
           "relation": "disjoint"}}})",
       {"corner", "wrapped"}},
      // A shape that does not read is the empty geometry: disjoint from every stored shape.
      {R"({"geo_shape": {"area": {"shape": {"type": "Circle"}}}})", {}},
      {R"({"geo_shape": {"area": {"shape": {"type": "Circle"}, "relation": "disjoint"}}})",
       {"corner", "far corner", "wrapped"}},
      {R"({"geo_shape": {"place": {"shape": {"type": "Point", "coordinates": [0, 0]}}}})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(c.query), c.expected) << c.query;
}

// Inside compound queries the geo weights are scorers like any other: as a filter clause each
// adds its constant 1.0 to every text score (so the order stays the text query's), and
// constant_score gives them its boost.
TEST_F(GeoWeights, CombineWithOtherQueries) {
  const char* near_cafes = R"({"bool": {"must": {"match": {"body": "cafe"}},
      "filter": {"geo_distance": {"distance": "200km", "place": [0, 0]}}}})";
  EXPECT_EQ(names(R"({"bool": {"filter": [{"match": {"body": "cafe"}},
      {"geo_distance": {"distance": "200km", "place": [0, 0]}}]}})",
                  std::nullopt),
            (Names{"north", "origin", "origin again"}));
  auto text = compile(R"({"match": {"body": "cafe"}})");
  auto filtered = compile(near_cafes);
  ASSERT_TRUE(text.ok() && filtered.ok());
  const Matches all = by_scorer(**text);
  const Matches near = by_scorer(**filtered);
  ASSERT_EQ(near.size(), 3u);
  for (const auto& [key, score] : near) EXPECT_EQ(score, all.at(key) + 1.0f);

  EXPECT_EQ(names(R"({"bool": {"must_not": {"geo_bounding_box": {"place":
      {"top_left": [-1, 1.005], "bottom_right": [1, -1]}}}, "must": {"match": {"body": "bar"}}}})",
                  std::nullopt)
                .size(),
            1u);
  EXPECT_EQ(names(R"({"constant_score": {"boost": 2.5, "filter": {"geo_shape": {"area": {
      "shape": {"type": "Point", "coordinates": [5, 5]}}}}}})",
                  2.5f),
            (Names{"corner", "wrapped"}));
}

}  // namespace
}  // namespace kesa
