// dis_max, boosting, constant_score, boosts and function_score: matching and scores.
#include "kesa/query/compound_weights.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kesa/query/function_score_weight.h"
#include "test_support.h"
#include "weight_runner.h"

namespace kesa {
namespace {

using testing::all_scores;
using testing::Scores;

constexpr std::string_view kMapping =
    R"({"properties": {"t": {"type": "text"}, "k": {"type": "keyword"}, "n": {"type": "long"},
                       "x": {"type": "double"}, "s": {"type": "keyword"}}})";

// Documents 0-3: k "a" with n 16, 3, none, 0; document 4: k "b"; "t" holds "x" in 1 and 4.
std::vector<std::string> documents() {
  return {
      R"({"k": "a", "n": 16, "x": 2.5, "t": "y"})",
      R"({"k": "a", "n": 3, "t": "x y"})",
      R"({"k": "a", "x": -1})",
      R"({"k": "a", "n": 0, "s": "zz"})",
      R"({"k": "b", "t": "x"})",
  };
}

// Every match of k "a" scores 3.
constexpr std::string_view kThree = R"({"constant_score": {"filter": {"term": {"k": "a"}}, "boost": 3}})";

std::string function_score(std::string_view options) {
  return R"({"function_score": {"query": )" + std::string(kThree) + ", " + std::string(options) +
         "}}";
}

TEST(DisMax, BestScorePlusTieBreakerShareOfTheOthers) {
  const SearchSnapshot snapshot = testing::snapshot_of(kMapping, {documents()});
  const auto two_and_one = [](std::string_view tie) {
    return R"({"dis_max": {"queries": [
        {"constant_score": {"filter": {"term": {"k": "a"}}, "boost": 1}},
        {"constant_score": {"filter": {"term": {"k": "a"}}, "boost": 2}},
        {"constant_score": {"filter": {"term": {"k": "b"}}, "boost": 4}},
        {"term": {"k": "absent"}}], "tie_breaker": )" +
           std::string(tie) + "}}";
  };
  EXPECT_EQ(all_scores(snapshot, two_and_one("0.5")),
            (Scores{{0, 2.5f}, {1, 2.5f}, {2, 2.5f}, {3, 2.5f}, {4, 4.0f}}));
  EXPECT_EQ(all_scores(snapshot, two_and_one("0")),
            (Scores{{0, 2.0f}, {1, 2.0f}, {2, 2.0f}, {3, 2.0f}, {4, 4.0f}}));
  // The union of the queries' documents, whichever order they come in; none left matches none.
  EXPECT_EQ(all_scores(snapshot, R"({"dis_max": {"queries": [{"term": {"t": "x"}},
                                     {"term": {"n": 16}}]}})")
                .size(),
            3u);
  EXPECT_TRUE(all_scores(snapshot, R"({"dis_max": {"queries": [{"term": {"k": "no"}}]}})")
                  .empty());
  EXPECT_TRUE(all_scores(snapshot, R"({"dis_max": {"queries": []}})").empty());
}

TEST(ConstantScoreAndBoosts, ScoresAreExact) {
  const SearchSnapshot snapshot = testing::snapshot_of(kMapping, {documents()});
  EXPECT_EQ(all_scores(snapshot, kThree), (Scores{{0, 3.0f}, {1, 3.0f}, {2, 3.0f}, {3, 3.0f}}));
  // Whatever the filter's own scores.
  EXPECT_EQ(all_scores(snapshot, R"({"constant_score": {"filter": {"match": {"t": "x y"}},
                                     "boost": 3}})"),
            (Scores{{0, 3.0f}, {1, 3.0f}, {4, 3.0f}}));
  const Scores plain = all_scores(snapshot, R"({"term": {"t": "x"}})");
  const Scores boosted = all_scores(snapshot, R"({"term": {"t": {"value": "x", "boost": 2.5}}})");
  ASSERT_EQ(boosted.size(), plain.size());
  for (const auto& [doc, score] : plain) EXPECT_EQ(boosted.at(doc), score * 2.5f);
}

TEST(Boosting, NegativeMatchesAreScaledNotRemoved) {
  const SearchSnapshot snapshot = testing::snapshot_of(kMapping, {documents()});
  const Scores positive = all_scores(snapshot, R"({"term": {"k": "a"}})");
  const Scores boosted = all_scores(snapshot, R"({"boosting": {"positive": {"term": {"k": "a"}},
      "negative": {"term": {"t": "y"}}, "negative_boost": 0.2}})");
  ASSERT_EQ(boosted.size(), 4u);
  EXPECT_EQ(boosted.at(0), positive.at(0) * 0.2f);
  EXPECT_EQ(boosted.at(1), positive.at(1) * 0.2f);
  EXPECT_EQ(boosted.at(2), positive.at(2));
  EXPECT_EQ(boosted.at(3), positive.at(3));
  // A negative query without matches in the segment changes nothing.
  EXPECT_EQ(all_scores(snapshot, R"({"boosting": {"positive": {"term": {"k": "a"}},
                                     "negative": {"term": {"t": "none"}}, "negative_boost": 0.2}})"),
            positive);
}

TEST(FunctionScore, ModifiersFollowTheirFormulas) {
  const double v = 3;
  const struct {
    FieldValueModifier modifier;
    double expected;
  } cases[] = {
      {FieldValueModifier::kNone, v},
      {FieldValueModifier::kLog1p, std::log10(v + 1)},
      {FieldValueModifier::kLog2p, std::log10(v + 2)},
      {FieldValueModifier::kLn1p, std::log(v + 1)},
      {FieldValueModifier::kLn2p, std::log(v + 2)},
      {FieldValueModifier::kSqrt, std::sqrt(v)},
      {FieldValueModifier::kSquare, v * v},
      {FieldValueModifier::kReciprocal, 1 / v},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(field_value_factor_value(v, c.modifier, 1.5f), static_cast<float>(c.expected * 1.5));
  }
  // reciprocal never divides by zero or a negative number.
  EXPECT_EQ(field_value_factor_value(0, FieldValueModifier::kReciprocal, 1.0f),
            static_cast<float>(1 / 2.2250738585072014e-308));
  EXPECT_EQ(field_value_factor_value(-4, FieldValueModifier::kReciprocal, 1.0f),
            static_cast<float>(1 / 2.2250738585072014e-308));
}

TEST(FunctionScore, RandomScoreIsAFixedFunctionOfSeedAndDocument) {
  EXPECT_EQ(random_score_value(0, 0), 0.0f);
  for (const uint64_t seed : {0ull, 1ull, 42ull, 0xFFFFFFFFFFFFFFFFull}) {
    for (const uint32_t doc : {0u, 1u, 1000u, 0xFFFFFFFEu}) {
      const float value = random_score_value(seed, doc);
      EXPECT_GE(value, 0.0f);
      EXPECT_LT(value, 0.5f);
      const uint64_t mixed = seed * 6364136223846793005ull + doc;
      EXPECT_EQ(value, static_cast<float>(static_cast<double>(mixed >> 33) / 4294967296.0));
    }
  }
}

TEST(FunctionScore, ScoreModesAndBoostModes) {
  const float values[] = {2, 3, 5};
  const struct {
    ScoreMode mode;
    float expected;
  } score_modes[] = {
      {ScoreMode::kMultiply, 30}, {ScoreMode::kSum, 10},  {ScoreMode::kAvg, 10.0f / 3.0f},
      {ScoreMode::kFirst, 2},     {ScoreMode::kMax, 5},   {ScoreMode::kMin, 2},
  };
  for (const auto& c : score_modes) {
    EXPECT_EQ(combine_function_values(values, 3, c.mode), c.expected);
    EXPECT_EQ(combine_function_values(values, 0, c.mode), 1.0f);
  }
  const struct {
    BoostMode mode;
    float expected;  // query score 3, function value 2
  } boost_modes[] = {
      {BoostMode::kMultiply, 6}, {BoostMode::kReplace, 2}, {BoostMode::kSum, 5},
      {BoostMode::kAvg, 2.5f},   {BoostMode::kMax, 3},     {BoostMode::kMin, 2},
  };
  for (const auto& c : boost_modes) EXPECT_EQ(apply_boost_mode(3, 2, c.mode), c.expected);
}

TEST(FunctionScore, QueriesScoreAsTheirFunctionsSay) {
  const SearchSnapshot snapshot = testing::snapshot_of(kMapping, {documents()});
  const struct {
    std::string options;
    Scores expected;
  } cases[] = {
      // sqrt(16) x 2 = 8 times the query score; a document without a value uses "missing".
      {R"("field_value_factor": {"field": "n", "factor": 2, "modifier": "sqrt", "missing": 1})",
       {{0, 24}, {1, 3 * static_cast<float>(std::sqrt(3.0) * 2)}, {2, 6}, {3, 0}}},
      // The default missing value is 1; a double column reads as it is.
      {R"("field_value_factor": {"field": "x"}, "boost_mode": "replace")",
       {{0, 2.5f}, {1, 1}, {2, -1}, {3, 1}}},
      // A field without a column, or one that is not numeric, gives every document "missing".
      {R"("field_value_factor": {"field": "nothing", "missing": 4}, "boost_mode": "replace")",
       {{0, 4}, {1, 4}, {2, 4}, {3, 4}}},
      {R"("field_value_factor": {"field": "s", "missing": 4}, "boost_mode": "replace")",
       {{0, 4}, {1, 4}, {2, 4}, {3, 4}}},
      // "weight" alone multiplies once.
      {R"("weight": 2)", {{0, 6}, {1, 6}, {2, 6}, {3, 6}}},
      {R"("functions": [{"weight": 2}, {"weight": 5}], "score_mode": "sum", "boost_mode": "sum")",
       {{0, 10}, {1, 10}, {2, 10}, {3, 10}}},
      // random_score with seed 0 gives document 0 of a segment 0.
      {R"("random_score": {"seed": 0}, "boost_mode": "replace")",
       {{0, 0}, {1, random_score_value(0, 1)}, {2, random_score_value(0, 2)},
        {3, random_score_value(0, 3)}}},
      // No functions: the combined value is 1.
      {R"("boost_mode": "replace")", {{0, 1}, {1, 1}, {2, 1}, {3, 1}}},
      {R"("functions": [{"field_value_factor": {"field": "n", "modifier": "ln2p"}},
                        {"weight": 0.5}], "score_mode": "max", "boost_mode": "min")",
       {{0, static_cast<float>(std::log(18.0))}, {1, static_cast<float>(std::log(5.0))}, {2, static_cast<float>(std::log(3.0))},
        {3, static_cast<float>(std::log(2.0))}}},
      // A function's filter limits it to its documents (only 1 holds "x"); where no function
      // applies the combined value is 1, as with no functions.
      {R"("functions": [{"filter": {"term": {"t": "x"}}, "weight": 5}], "boost_mode": "replace")",
       {{0, 1}, {1, 5}, {2, 1}, {3, 1}}},
      {R"("functions": [{"filter": {"term": {"t": "none"}}, "weight": 5}], "boost_mode": "sum")",
       {{0, 4}, {1, 4}, {2, 4}, {3, 4}}},
      // avg and first see only the functions that apply.
      {R"("functions": [{"filter": {"term": {"t": "x"}}, "weight": 4}, {"weight": 2}],
          "score_mode": "avg", "boost_mode": "replace")",
       {{0, 2}, {1, 3}, {2, 2}, {3, 2}}},
      {R"("functions": [{"filter": {"term": {"t": "x"}}, "weight": 4}, {"weight": 2}],
          "score_mode": "first", "boost_mode": "replace")",
       {{0, 2}, {1, 4}, {2, 2}, {3, 2}}},
      // A weight next to a function multiplies its value.
      {R"("functions": [{"field_value_factor": {"field": "n"}, "weight": 2},
                        {"random_score": {"seed": 0}, "weight": 4}],
          "score_mode": "first", "boost_mode": "replace")",
       {{0, 32}, {1, 6}, {2, 2}, {3, 0}}},
      {R"("functions": [{"random_score": {"seed": 3}, "weight": 4}], "boost_mode": "replace")",
       {{0, random_score_value(3, 0) * 4}, {1, random_score_value(3, 1) * 4},
        {2, random_score_value(3, 2) * 4}, {3, random_score_value(3, 3) * 4}}},
      // max_boost caps the combined function value; min_score drops the documents below it.
      {R"("field_value_factor": {"field": "n"}, "max_boost": 5, "boost_mode": "replace")",
       {{0, 5}, {1, 3}, {2, 1}, {3, 0}}},
      {R"("field_value_factor": {"field": "n"}, "min_score": 3, "boost_mode": "replace")",
       {{0, 16}, {1, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    EXPECT_EQ(all_scores(snapshot, function_score(c.options)), c.expected);
  }
}

TEST(FunctionScore, MinScoreHoldsForAdvanceAndExplanations) {
  const SearchSnapshot snapshot = testing::snapshot_of(kMapping, {documents()});
  const auto query = parse_query(*parse_json(function_score(
      R"("field_value_factor": {"field": "n"}, "min_score": 3, "boost_mode": "replace")")));
  ASSERT_TRUE(query.ok());
  const auto weight = create_weight(*query, snapshot, false);
  ASSERT_TRUE(weight.ok());
  const SegmentReader& segment = *snapshot.segments[0];
  auto scorer = (*(*weight)->scorer(segment))->get();
  // Documents 0 and 1 score 16 and 3; 2 and 3 fall below min_score.
  EXPECT_EQ(scorer->advance(1), 1u);
  EXPECT_EQ(scorer->advance(1), 1u);
  EXPECT_EQ(scorer->score(), 3.0f);
  EXPECT_EQ(scorer->advance(2), NO_MORE_DOCS);
  EXPECT_EQ((*weight)->explain(segment, 0).value, 16.0f);
  const Explanation dropped = (*weight)->explain(segment, 2);
  EXPECT_EQ(dropped.value, 0.0f);
  EXPECT_EQ(dropped.description, "doc 2 not matched");
}

TEST(FunctionScore, ValuesPerSegmentIncludingConstantColumns) {
  // The second segment stores one value for every document (a constant column); the third has
  // no column for the field at all.
  const SearchSnapshot snapshot = testing::snapshot_of(
      kMapping, {{R"({"k": "a", "n": 9})", R"({"k": "a", "n": 4})"},
                 {R"({"k": "a", "n": 5})", R"({"k": "a", "n": 5})", R"({"k": "a", "n": 5})"},
                 {R"({"k": "a"})"}});
  EXPECT_EQ(all_scores(snapshot, function_score(R"("field_value_factor": {"field": "n",
                                                   "missing": 7}, "boost_mode": "replace")")),
            (Scores{{0, 9}, {1, 4}, {2, 5}, {3, 5}, {4, 5}, {5, 7}}));
  // random_score numbers documents inside their segment.
  const Scores random =
      all_scores(snapshot, function_score(R"("random_score": {"seed": 0}, "boost_mode": "sum")"));
  EXPECT_EQ(random.at(0), 3.0f);
  EXPECT_EQ(random.at(2), 3.0f);
  EXPECT_EQ(random.at(5), 3.0f);
}

}  // namespace
}  // namespace kesa
