// Scores do not depend on how the documents were batched into segments, and a filter clause
// never reorders the hits it lets through.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "test_support.h"
#include "weight_runner.h"

namespace kesa {
namespace {

constexpr std::string_view kMapping =
    R"({"properties": {"t": {"type": "text"}, "u": {"type": "text"}, "k": {"type": "keyword"}}})";

// Forty documents over a small vocabulary. In every run of four consecutive documents the
// lengths of "t" differ, so no segment of the ten-segment layout has uniform norms.
std::vector<std::string> documents() {
  static const char* const kWords[] = {"red", "fox", "quick", "dog", "lazy", "brown", "cat"};
  std::vector<std::string> out;
  uint32_t state = 7;
  for (int i = 0; i < 40; ++i) {
    std::string t, u;
    const int length = 2 + i % 4;
    for (int w = 0; w < length; ++w) {
      state = state * 1103515245u + 12345u;
      t += std::string(w ? " " : "") + kWords[(state >> 16) % 7];
    }
    u = kWords[(i * 3) % 7] + std::string(" ") + kWords[(i * 5 + 1) % 7];
    out.push_back(R"({"t": ")" + t + R"(", "u": ")" + u + R"(", "k": ")" + kWords[i % 3] +
                  R"("})");
  }
  return out;
}

using testing::all_scores;
using testing::Scores;

Scores run(const SearchSnapshot& snapshot, std::string_view query_json) {
  return all_scores(snapshot, query_json);
}

constexpr std::string_view kQueries[] = {
    R"({"term": {"t": "fox"}})",
    R"({"term": {"k": "red"}})",
    R"({"match": {"t": "quick brown cat"}})",
    R"({"match_phrase": {"t": "quick fox"}})",
    R"({"multi_match": {"query": "lazy dog", "fields": ["t", "u"]}})",
    R"({"bool": {"must": [{"match": {"t": "red"}}], "should": [{"term": {"u": "cat"}}],
                 "must_not": [{"term": {"k": "fox"}}]}})",
    R"({"bool": {"should": [{"match_phrase": {"t": "brown dog"}}, {"term": {"t": "lazy"}}],
                 "filter": [{"term": {"k": "red"}}]}})",
    R"({"term": {"t": {"value": "cat", "boost": 2.5}}})",
};

TEST(SegmentLayout, OneSegmentOrTenScoreAlike) {
  const std::vector<std::string> all = documents();
  std::vector<std::vector<std::string>> ten(10);
  for (size_t i = 0; i < all.size(); ++i) ten[i / 4].push_back(all[i]);
  // Uneven batches as well: 1, 2, 3, ... documents per segment.
  std::vector<std::vector<std::string>> uneven;
  for (size_t i = 0, n = 1; i < all.size(); i += n, ++n) {
    uneven.emplace_back(all.begin() + i, all.begin() + std::min(all.size(), i + n));
  }
  const SearchSnapshot one = testing::snapshot_of(kMapping, {all});
  const SearchSnapshot many = testing::snapshot_of(kMapping, ten);
  const SearchSnapshot ragged = testing::snapshot_of(kMapping, uneven);
  ASSERT_EQ(many.segments.size(), 10u);
  for (const std::string_view query : kQueries) {
    SCOPED_TRACE(query);
    const Scores expected = run(one, query);
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(run(many, query), expected);
    EXPECT_EQ(run(ragged, query), expected);
  }
}

TEST(SegmentLayout, PhraseFilterDoesNotReorder) {
  // A phrase (or span) in a filter or must_not clause matches like itself but scores like a
  // term-level filter: every passing document gains the same constant.
  const SearchSnapshot snapshot = testing::snapshot_of(kMapping, {documents()});
  const std::string scoring = R"({"match": {"t": "quick red lazy"}})";
  const struct {
    std::string restriction;  // a filter clause
    bool must_not;
  } cases[] = {
      {R"({"match_phrase": {"t": "quick fox"}})", false},
      {R"({"match_phrase": {"t": "quick fox"}})", true},
      {R"({"span_near": {"clauses": [{"span_term": {"t": "quick"}}, {"span_term": {"t": "fox"}}],
                         "slop": 1, "in_order": false}})", false},
      {R"({"bool": {"should": [{"match_phrase": {"t": "red dog"}}, {"match_phrase": {"t": "lazy cat"}}]}})",
       false},
  };
  const Scores unfiltered = run(snapshot, scoring);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.restriction);
    const std::string clause = c.must_not ? "must_not" : "filter";
    const Scores filtered = run(snapshot, R"({"bool": {"must": [)" + scoring + R"(], ")" +
                                              clause + R"(": [)" + c.restriction + "]}}");
    const Scores only = run(snapshot, c.restriction);
    ASSERT_FALSE(filtered.empty());
    std::optional<float> shift;
    for (const auto& [doc, score] : filtered) {
      ASSERT_TRUE(unfiltered.count(doc));
      EXPECT_EQ(only.count(doc) != 0, !c.must_not) << doc;
      const float delta = score - unfiltered.at(doc);
      if (!shift) shift = delta;
      EXPECT_NEAR(delta, *shift, 1e-5f) << doc;
      // The order of any two passing documents is the order without the clause.
      for (const auto& [other, other_score] : filtered) {
        EXPECT_EQ(score < other_score, unfiltered.at(doc) < unfiltered.at(other))
            << doc << " " << other;
      }
    }
  }
}

}  // namespace
}  // namespace kesa
