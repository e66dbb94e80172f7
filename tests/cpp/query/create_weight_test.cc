/*
 * Checks that weights built by create_weight match and score as expected on one segment built from
 * test documents. A Searcher holds the snapshot and turns query JSON into a doc-to-score map by
 * walking a scorer. The last two tests use the scorer and weight directly, for score-threshold
 * pruning and for bulk collection.
 */
#include "kesa/query/create_weight.h"

#include <map>

#include <gtest/gtest.h>

#include "kesa/core/json.h"
#include "kesa/query/parser.h"
#include "kesa/segment/reader.h"
#include "test_support.h"

namespace kesa {
namespace {

// Wraps a single-segment snapshot; every query runs against segment 0 only.
class Searcher {
 public:
  Searcher(std::string_view mapping_json, const std::vector<std::string>& documents)
      : snapshot_(testing::snapshot_of(mapping_json, {documents})) {}

  // doc -> score of every match, through a scorer.
  std::map<uint32_t, float> run(std::string_view query_json) {
    auto query = parse_query(*parse_json(query_json));
    EXPECT_TRUE(query.ok()) << query_json;
    auto weight = create_weight(*query, snapshot_, false);
    EXPECT_TRUE(weight.ok()) << query_json << ": " << (weight.ok() ? "" : weight.error().display());
    std::map<uint32_t, float> out;
    auto supplier = (*weight)->scorer(*snapshot_.segments[0]);
    // A supplier that is present but empty means the segment has no matches, so the map stays
    // empty.
    if (!supplier.ok() || !*supplier) return out;
    auto scorer = (*supplier)->get();
    // The scorer starts positioned on its first match, so the loop reads doc() before calling
    // next().
    for (uint32_t d = scorer->doc(); d != NO_MORE_DOCS; d = scorer->next()) out[d] = scorer->score();
    return out;
  }

  // Public so the tests below can build weights and scorers on the same snapshot.
  SearchSnapshot snapshot_;
};

TEST(CreateWeight, TermLevelQueriesMatchAndScore) {
  Searcher s(R"({"properties": {"k": {"type": "keyword"}, "t": {"type": "text"},
                                 "n": {"type": "integer"}}})",
             {R"({"k": "cat", "t": "cat car", "n": 10})", R"({"k": "car", "t": "dog"})",
              R"({"k": "dog", "n": 3})"});
  // prefix: one per matching term
  EXPECT_EQ(s.run(R"({"prefix": {"k": "ca"}})"), (std::map<uint32_t, float>{{0, 1.0f}, {1, 1.0f}}));
  // Document 0's text holds both "cat" and "car", two expanded terms at 1.0 each, so it scores
  // 2.0; document 1's text "dog" has no "ca" term.
  EXPECT_EQ(s.run(R"({"prefix": {"t": "ca"}})"), (std::map<uint32_t, float>{{0, 2.0f}}));
  // a term on an integer field matches its column value (mended: it used to match nothing)
  EXPECT_EQ(s.run(R"({"term": {"n": 10}})"), (std::map<uint32_t, float>{{0, 1.0f}}));
  // The string "3" and the number 10 both match column values, so documents 2 and 0 match.
  EXPECT_EQ(s.run(R"({"terms": {"n": ["3", 10]}})"),
            (std::map<uint32_t, float>{{0, 1.0f}, {2, 1.0f}}));
  EXPECT_EQ(s.run(R"({"range": {"n": {"gte": 5}}})"), (std::map<uint32_t, float>{{0, 1.0f}}));
  EXPECT_EQ(s.run(R"({"exists": {"field": "n"}})").size(), 2u);
  // Only "car" fits c?r.
  EXPECT_EQ(s.run(R"({"wildcard": {"k": "c?r"}})").size(), 1u);
  EXPECT_EQ(s.run(R"({"regexp": {"k": "ca."}})").size(), 2u);
  // "dog" is one edit from "dot"; "cat" and "car" are two edits away.
  EXPECT_EQ(s.run(R"({"fuzzy": {"k": {"value": "dot", "fuzziness": 1}}})").size(), 1u);
  EXPECT_TRUE(s.run(R"({"wildcard": {"k": "zz*"}})").empty());
  EXPECT_EQ(s.run(R"({"match_all": {}})").size(), 3u);
  EXPECT_TRUE(s.run(R"({"match_none": {}})").empty());
}

TEST(CreateWeight, RepeatedTermsAddUpAndBoolClausesCombine) {
  Searcher s(R"({"properties": {"k": {"type": "keyword"}}})",
             {R"({"k": "a"})", R"({"k": "b"})", R"({"k": "c"})", R"({"k": "a"})"});
  const float a = s.run(R"({"term": {"k": "a"}})").at(0);
  EXPECT_GT(a, 0.0f);
  // The duplicate "a" adds the term's score twice instead of being merged.
  EXPECT_EQ(s.run(R"({"terms": {"k": ["a", "a"]}})").at(0), a + a);
  EXPECT_TRUE(s.run(R"({"terms": {"k": []}})").empty());

  auto both = s.run(R"({"bool": {"should": [{"term": {"k": "a"}}, {"term": {"k": "b"}}],
                                 "must_not": [{"term": {"k": "b"}}]}})");
  // must_not drops document 1 even though a should clause matched it, leaving the two "a"
  // documents.
  EXPECT_EQ(both, (std::map<uint32_t, float>{{0, a}, {3, a}}));
  auto filtered = s.run(R"({"bool": {"filter": [{"term": {"k": "c"}}]}})");
  EXPECT_EQ(filtered.size(), 1u);
  auto boosted = s.run(R"({"term": {"k": {"value": "a", "boost": 2.0}}})");
  EXPECT_EQ(boosted.at(0), a * 2.0f);
  auto constant = s.run(R"({"constant_score": {"filter": {"term": {"k": "a"}}, "boost": 3}})");
  EXPECT_EQ(constant, (std::map<uint32_t, float>{{0, 3.0f}, {3, 3.0f}}));
}

// Constant-score scorers end once only scores above 1.0 are wanted, and say they passed over
// matches; a threshold at or below what they score changes nothing.
TEST(CreateWeight, ConstantScoreScorersStopAtAThresholdOfOne) {
  std::vector<std::string> documents;
  for (int i = 0; i < 20; ++i) documents.push_back(R"({"n": )" + std::to_string(i) + "}");
  Searcher s(R"({"properties": {"n": {"type": "long"}}})", documents);
  for (const char* query_json : {R"({"range": {"n": {"gte": 5}}})", R"({"match_all": {}})",
                                 R"({"exists": {"field": "n"}})"}) {
    for (float threshold : {0.5f, 1.0f}) {
      auto query = parse_query(*parse_json(query_json));
      auto weight = create_weight(*query, s.snapshot_, false);
      auto scorer = (*(*weight)->scorer(*s.snapshot_.segments[0]))->get();
      EXPECT_EQ(scorer->max_score(), 1.0f);
      const uint32_t first = scorer->doc();
      scorer->set_min_competitive_score(threshold);
      // Starts at 1 because the scorer is already on its first document when the threshold is set.
      uint32_t seen = 1;
      while (scorer->next() != NO_MORE_DOCS) ++seen;
      if (threshold < 1.0f) {
        // The range starts at document 5 and matches 5 to 19, 15 documents; match_all and exists
        // match all 20.
        EXPECT_EQ(seen, first == 5 ? 15u : 20u) << query_json;
        EXPECT_FALSE(scorer->pruned());
      } else {
        // With a threshold of 1.0, nothing after the current document can beat it.
        EXPECT_EQ(seen, 1u) << query_json;
        EXPECT_TRUE(scorer->pruned());
      }
    }
  }
}

// A prefix expanding to several terms is collected in bulk; it must feed exactly what its scorer
// produces.
TEST(CreateWeight, PrefixBulkCollectionMatchesItsScorer) {
  std::vector<std::string> documents;
  const char* words[] = {"cat", "car", "cart", "care", "dog", "ca", "cab"};
  for (int i = 0; i < 400; ++i) {
    std::string text;
    // (i*7 + j*3) % 7 reduces to 3j % 7, so the words depend only on the length 1 + i % 5; for
    // example i = 2 gives "cat care cab". "d" and "z" therefore expand to no terms.
    for (int j = 0; j < 1 + i % 5; ++j) text += std::string(words[(i * 7 + j * 3) % 7]) + " ";
    documents.push_back(R"({"t": ")" + text + R"("})");
  }
  Searcher s(R"({"properties": {"t": {"type": "text"}}})", documents);
  struct Feed final : SegmentCollector {
    std::map<uint32_t, float> got;
    bool in_order = true;
    void collect(uint32_t doc, float score) override {
      // Bulk collection must hand over documents in strictly increasing id order.
      in_order = in_order && (got.empty() || doc > got.rbegin()->first);
      got[doc] = score;
    }
  };
  // Each prefix twice in a row: the per-thread counters must come back clean between uses.
  for (const char* prefix : {"ca", "car", "ca", "d", "z", "car"}) {
    const std::string query_json = std::string(R"({"prefix": {"t": ")") + prefix + R"("}})";
    auto query = parse_query(*parse_json(query_json));
    auto weight = create_weight(*query, s.snapshot_, false);
    const auto expected = s.run(query_json);
    for (int use = 0; use < 2; ++use) {
      Feed feed;
      auto fed = (*weight)->collect_all(*s.snapshot_.segments[0], feed, 0);
      ASSERT_TRUE(fed.ok());
      // An empty result means the weight declined bulk collection, so there is nothing to compare.
      if (fed->has_value()) {
        EXPECT_EQ(**fed, expected.size()) << prefix;
        EXPECT_EQ(feed.got, expected) << prefix;
        EXPECT_TRUE(feed.in_order) << prefix;
      }
    }
  }
}

}  // namespace
}  // namespace kesa
