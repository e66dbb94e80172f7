#include "kesa/query/full_text_weights.h"

#include <map>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "kesa/core/json.h"
#include "kesa/query/create_weight.h"
#include "kesa/query/parser.h"
#include "kesa/query/span_weights.h"
#include "kesa/scoring/bm25.h"
#include "kesa/segment/norms.h"
#include "kesa/segment/reader.h"
#include "test_support.h"

namespace kesa {
namespace {

using Hits = std::map<uint32_t, float>;

// One segment built from the documents, with the statistics a searcher snapshot holds.
class Index {
 public:
  Index(std::string_view mapping_json, const std::vector<std::string>& documents)
      : snapshot_(testing::snapshot_of(mapping_json, {documents})) {}

  // doc -> score of every match, through the scorer.
  Hits run(std::string_view query_json, bool filter_mode = false) {
    auto query = parse_query(*parse_json(query_json));
    EXPECT_TRUE(query.ok()) << query_json;
    if (!query.ok()) return {};
    auto weight = create_weight(*query, snapshot_, filter_mode);
    EXPECT_TRUE(weight.ok()) << query_json << ": "
                             << (weight.ok() ? "" : weight.error().display());
    if (!weight.ok()) return {};
    Hits out;
    auto supplier = (*weight)->scorer(*snapshot_.segments[0]);
    EXPECT_TRUE(supplier.ok()) << query_json;
    if (!supplier.ok() || !*supplier) return out;
    auto scorer = (*supplier)->get();
    for (uint32_t d = scorer->doc(); d != NO_MORE_DOCS; d = scorer->next()) out[d] = scorer->score();
    EXPECT_TRUE(scorer->status().ok()) << query_json;
    return out;
  }

  std::vector<uint32_t> docs(std::string_view query_json) {
    std::vector<uint32_t> out;
    for (const auto& [doc, score] : run(query_json)) out.push_back(doc);
    return out;
  }

  SearchSnapshot snapshot_;
};

constexpr std::string_view kTextMapping =
    R"({"properties": {"t": {"type": "text"}, "u": {"type": "text"}, "k": {"type": "keyword"}}})";

std::string doc_t(std::string_view text) { return R"({"t": ")" + std::string(text) + R"("})"; }

TEST(FullText, MatchAnalysesIntoTermClauses) {
  Index index(kTextMapping, {doc_t("The quick fox"), doc_t("a lazy dog"), doc_t("the the end"),
                             R"({"u": "quick", "k": "Quick Fox"})"});
  const Hits the = index.run(R"({"term": {"t": "the"}})");
  ASSERT_EQ(the.size(), 2u);
  // No token matches nothing; one token is the term query on the analysed token.
  EXPECT_TRUE(index.run(R"({"match": {"t": ""}})").empty());
  EXPECT_TRUE(index.run(R"({"match": {"t": "!!"}})").empty());
  EXPECT_EQ(index.run(R"({"match": {"t": "THE"}})"), the);
  // A repeated token is a clause per repetition.
  const Hits twice = index.run(R"({"match": {"t": "the the"}})");
  ASSERT_EQ(twice.size(), 2u);
  for (const auto& [doc, score] : twice) EXPECT_EQ(score, the.at(doc) + the.at(doc));
  // Several tokens add up; documents with none of them are left out.
  const Hits fox = index.run(R"({"term": {"t": "fox"}})");
  EXPECT_EQ(index.run(R"({"match": {"t": "fox dog zebra"}})").size(), 2u);
  EXPECT_EQ(index.run(R"({"match": {"t": "the fox"}})").at(0), the.at(0) + fox.at(0));
  // A keyword field is analysed with "standard" too (no analyzer in the mapping), so the
  // lower-cased tokens miss its single stored value.
  EXPECT_TRUE(index.run(R"({"match": {"k": "Quick Fox"}})").empty());
  // The query's analyzer wins: "keyword" keeps the whole text as one token.
  EXPECT_EQ(index.docs(R"({"match": {"k": {"query": "Quick Fox", "analyzer": "keyword"}}})"),
            std::vector<uint32_t>{3});
  // An unknown analyzer name means "standard".
  EXPECT_EQ(index.run(R"({"match": {"t": {"query": "THE", "analyzer": "nope"}}})"), the);
}

TEST(FullText, MatchUsesTheFieldsSearchAnalyzer) {
  Index index(R"({"properties": {"t": {"type": "text", "analyzer": "whitespace",
                                       "search_analyzer": "keyword"}}})",
              {doc_t("New York"), doc_t("New"), doc_t("New York")});
  // Indexed per whitespace token, searched as one token: "New York" is no term of the field.
  EXPECT_TRUE(index.run(R"({"match": {"t": "New York"}})").empty());
  EXPECT_EQ(index.docs(R"({"match": {"t": "New"}})"), (std::vector<uint32_t>{0, 1, 2}));
}

TEST(FullText, MultiMatchSumsItsFields) {
  Index index(kTextMapping, {R"({"t": "red apple", "u": "apple pie"})", R"({"t": "green"})",
                             R"({"u": "apple"})"});
  const Hits t = index.run(R"({"match": {"t": "apple"}})");
  const Hits u = index.run(R"({"match": {"u": "apple"}})");
  const Hits both = index.run(R"({"multi_match": {"query": "apple", "fields": ["t", "u"]}})");
  EXPECT_EQ(both, (Hits{{0, t.at(0) + u.at(0)}, {2, u.at(2)}}));
  EXPECT_TRUE(index.run(R"({"multi_match": {"query": "", "fields": ["t", "u"]}})").empty());
}

TEST(FullText, MatchBoolPrefixEndsWithAPrefix) {
  Index index(kTextMapping, {doc_t("quick"), doc_t("brown bread"), doc_t("bravo"), doc_t("slow"),
                             doc_t("the quick brown")});
  const std::vector<uint32_t> expected{0, 1, 2, 4};
  EXPECT_EQ(index.docs(R"({"match_bool_prefix": {"t": "Quick BR"}})"), expected);
  EXPECT_EQ(index.docs(R"({"match_bool_prefix": {"t": {"query": "quick br",
                                                         "analyzer": "nope"}}})"),
            expected);
  EXPECT_EQ(index.docs(R"({"match_bool_prefix": {"t": "brea"}})"), (std::vector<uint32_t>{1}));
  EXPECT_TRUE(index.run(R"({"match_bool_prefix": {"t": " "}})").empty());
  // The prefix clause scores 1.0 per expanded term the document holds.
  const Hits hits = index.run(R"({"match_bool_prefix": {"t": "br"}})");
  EXPECT_EQ(hits, (Hits{{1, 2.0f}, {2, 1.0f}, {4, 1.0f}}));
}

TEST(FullText, PhraseNeedsConsecutivePositionsInOrder) {
  Index index(kTextMapping, {doc_t("the quick fox"), doc_t("quick brown fox"), doc_t("fox quick"),
                             doc_t("quick the fox quick fox"), doc_t("a b a b c"),
                             R"({"k": "quick fox"})"});
  struct Case {
    const char* phrase;
    std::vector<uint32_t> docs;
  };
  const Case cases[] = {
      {"quick fox", {0, 3}},
      {"Quick, fox!", {0, 3}},
      {"fox quick", {2, 3}},
      {"the quick fox", {0}},
      {"quick zebra", {}},
      // "the" is rarer than "quick" here, yet the phrase order decides the positions
      {"the fox", {3}},
      {"a b c", {4}},  // the first anchor position fails, a later one matches
      {"b a b", {4}},
      {"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(index.docs(R"({"match_phrase": {"t": ")" + std::string(c.phrase) + R"("}})"), c.docs)
        << c.phrase;
  }
  // A single word is the term query on its token; a keyword field has no positions.
  EXPECT_EQ(index.run(R"({"match_phrase": {"t": "FOX"}})"), index.run(R"({"term": {"t": "fox"}})"));
  EXPECT_TRUE(index.run(R"({"match_phrase": {"k": "quick fox"}})").empty());
  // Analysed into the single token "quick fox", the phrase is a term query and finds the value.
  EXPECT_EQ(index.docs(R"({"match_phrase": {"k": {"query": "quick fox",
                                                    "analyzer": "keyword"}}})"),
            std::vector<uint32_t>{5});
  EXPECT_TRUE(index.run(R"({"match_phrase": {"missing": "quick fox"}})").empty());
}

TEST(FullText, PhraseScoresOneOccurrenceWithTheSummedIdf) {
  Index index(kTextMapping, {doc_t("quick fox a b c d"), doc_t("quick fox quick fox quick fox"),
                             doc_t("quick"), doc_t("dog")});
  const Hits hits = index.run(R"({"match_phrase": {"t": "quick fox"}})");
  ASSERT_EQ(hits.size(), 2u);
  // Same length, one occurrence against three: the same score.
  EXPECT_EQ(hits.at(0), hits.at(1));
  const float avgdl = index.snapshot_.avg_field_length.at("t");
  EXPECT_EQ(avgdl, 14.0f / 4.0f);
  float w = 0.0f;
  w += bm25_idf(4, 3);  // quick
  w += bm25_idf(4, 2);  // fox
  const float expected = w * 2.2f / (1.0f + 1.2f * (0.25f + 0.75f * 6.0f / avgdl));
  EXPECT_EQ(hits.at(0), expected);
  // In filter mode the phrase scores every match 1.0, like the term weights of a match.
  auto query = parse_query(*parse_json(R"({"match_phrase": {"t": "quick fox"}})"));
  auto weight = create_weight(*query, index.snapshot_, true);
  auto scorer = (*(*weight)->scorer(*index.snapshot_.segments[0]))->get();
  EXPECT_EQ(scorer->score(), 1.0f);
  EXPECT_EQ(index.run(R"({"match": {"t": "quick fox"}})", true).at(1), 2.0f);
}

TEST(FullText, PhraseScorerAdvancesAndReportsItsCost) {
  std::vector<std::string> documents;
  for (int i = 0; i < 300; ++i) documents.push_back(doc_t(i % 3 == 0 ? "x y" : "y x y"));
  Index index(kTextMapping, documents);
  auto query = parse_query(*parse_json(R"({"match_phrase": {"t": "y x"}})"));
  auto weight = create_weight(*query, index.snapshot_, false);
  auto supplier = std::move((*weight)->scorer(*index.snapshot_.segments[0])).value();
  EXPECT_EQ(supplier->cost(), 300u);  // the smallest doc_freq: x and y are in every document
  auto scorer = supplier->get();
  EXPECT_EQ(scorer->doc(), 1u);
  EXPECT_EQ(scorer->advance(3), 4u);
  EXPECT_EQ(scorer->advance(4), 4u);
  EXPECT_EQ(scorer->advance(2), 4u);
  EXPECT_EQ(scorer->next(), 5u);
  EXPECT_EQ(scorer->advance(298), 298u);
  EXPECT_EQ(scorer->advance(299), 299u);
  EXPECT_EQ(scorer->next(), NO_MORE_DOCS);
}

TEST(FullText, SpanQueries) {
  Index index(kTextMapping, {doc_t("x a b"), doc_t("a x x a b"), doc_t("b a"), doc_t("a b x c"),
                             doc_t("a x b x c"), doc_t("a"), R"({"k": "a"})"});
  struct Case {
    const char* query;
    std::vector<uint32_t> docs;
  };
  const Case cases[] = {
      {R"({"span_term": {"t": "a"}})", {0, 1, 2, 3, 4, 5}},
      {R"({"span_term": {"k": "a"}})", {}},
      {R"({"span_term": {"t": "zz"}})", {}},
      {R"({"span_near": {"clauses": [{"span_term": {"t": "a"}}, {"span_term": {"t": "b"}}],
                         "slop": 0, "in_order": true}})",
       {0, 1, 3}},
      {R"({"span_near": {"clauses": [{"span_term": {"t": "a"}}, {"span_term": {"t": "b"}}],
                         "slop": 0, "in_order": false}})",
       {0, 1, 2, 3}},
      {R"({"span_near": {"clauses": [{"span_term": {"t": "a"}}, {"span_term": {"t": "b"}}],
                         "slop": 1, "in_order": true}})",
       {0, 1, 3, 4}},
      {R"({"span_near": {"clauses": [{"span_term": {"t": "a"}}, {"span_term": {"t": "b"}},
                                     {"span_term": {"t": "c"}}], "slop": 1, "in_order": true}})",
       {3}},
      {R"({"span_near": {"clauses": [{"span_term": {"t": "a"}}, {"span_term": {"t": "b"}},
                                     {"span_term": {"t": "c"}}], "slop": 2, "in_order": true}})",
       {3, 4}},
      {R"({"span_near": {"clauses": [{"span_term": {"k": "a"}}], "slop": 0}})", {}},
      {R"({"span_not": {"include": {"span_term": {"t": "a"}},
                        "exclude": {"span_term": {"t": "b"}}}})",
       {5}},
      {R"({"span_not": {"include": {"span_term": {"t": "a"}},
                        "exclude": {"span_term": {"t": "zz"}}}})",
       {0, 1, 2, 3, 4, 5}},
      {R"({"span_not": {"include": {"span_term": {"t": "zz"}},
                        "exclude": {"span_term": {"t": "a"}}}})",
       {}},
      {R"({"span_first": {"match": {"span_term": {"t": "a"}}, "end": 1}})", {0, 1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    const Hits hits = index.run(c.query);
    std::vector<uint32_t> docs;
    for (const auto& [doc, score] : hits) {
      docs.push_back(doc);
      EXPECT_EQ(score, 1.0f) << c.query;
    }
    EXPECT_EQ(docs, c.docs) << c.query;
  }
}

// The scorers against brute force over every assignment of positions, on random documents of
// a small vocabulary: phrases need consecutive positions; span_near in order needs increasing
// positions whose gaps sum to at most slop; unordered, one position per term within a window of
// terms + slop positions.
TEST(FullText, PhraseAndSpanNearAgreeWithBruteForce) {
  std::mt19937 random(7);
  const char* words[] = {"a", "b", "c", "d"};
  std::vector<std::vector<int>> texts;
  std::vector<std::string> documents;
  for (int i = 0; i < 250; ++i) {
    std::vector<int> text(1 + random() % 8);
    std::string joined;
    for (int& w : text) {
      w = static_cast<int>(random() % 4);
      joined += std::string(words[w]) + " ";
    }
    texts.push_back(text);
    documents.push_back(doc_t(joined));
  }
  Index index(kTextMapping, documents);

  auto positions_of = [](const std::vector<int>& text, int word) {
    std::vector<int> out;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == word) out.push_back(static_cast<int>(i));
    }
    return out;
  };
  // Every choice of one position per term, until `accept` takes one.
  auto any_choice = [&](const std::vector<int>& text, const std::vector<int>& terms,
                        const auto& accept) {
    std::vector<std::vector<int>> lists;
    for (int t : terms) lists.push_back(positions_of(text, t));
    std::vector<int> chosen(terms.size());
    auto walk = [&](auto& self, size_t i) -> bool {
      if (i == terms.size()) return accept(chosen);
      for (int p : lists[i]) {
        chosen[i] = p;
        if (self(self, i + 1)) return true;
      }
      return false;
    };
    return walk(walk, 0);
  };

  for (int trial = 0; trial < 60; ++trial) {
    std::vector<int> terms(1 + random() % 3);
    for (int& t : terms) t = static_cast<int>(random() % 4);
    const uint32_t slop = random() % 3;
    std::string phrase;
    std::string clauses;
    for (int t : terms) {
      phrase += std::string(words[t]) + " ";
      clauses += std::string(clauses.empty() ? "" : ",") + R"({"span_term": {"t": ")" +
                 words[t] + R"("}})";
    }
    const int n = static_cast<int>(terms.size());
    for (int mode = 0; mode < 3; ++mode) {
      std::string query;
      if (mode == 0) {
        query = R"({"match_phrase": {"t": ")" + phrase + R"("}})";
      } else {
        query = R"({"span_near": {"clauses": [)" + clauses + R"(], "slop": )" +
                std::to_string(slop) + R"(, "in_order": )" + (mode == 1 ? "true" : "false") +
                "}}";
      }
      std::vector<uint32_t> expected;
      for (size_t d = 0; d < texts.size(); ++d) {
        const bool match = any_choice(texts[d], terms, [&](const std::vector<int>& p) {
          if (mode == 0) {
            for (int k = 1; k < n; ++k) {
              if (p[k] != p[0] + k) return false;
            }
            return true;
          }
          if (mode == 1) {
            for (int k = 1; k < n; ++k) {
              if (p[k] <= p[k - 1]) return false;
            }
            return p[n - 1] - p[0] - (n - 1) <= static_cast<int>(slop);
          }
          const auto [low, high] = std::minmax_element(p.begin(), p.end());
          return *high - *low <= n + static_cast<int>(slop) - 1;
        });
        if (match) expected.push_back(static_cast<uint32_t>(d));
      }
      EXPECT_EQ(index.docs(query), expected) << query;
    }
  }
}

}  // namespace
}  // namespace kesa
