/*
 * Tests term scoring: bm25_idf and the norm cache, the float formatting that explanation texts
 * use, and TermWeight's per-segment scorers, bulk collection, supplier costs and explanations.
 * Expected scores come from the fixture's separately written BM25 formulas and are compared bit
 * for bit with EXPECT_EQ. Segments are built from kMapping, and each snapshot sums the segments'
 * document counts and takes the average field lengths each test passes in. ten_documents is the
 * shared corpus, and its term frequencies and field lengths drive the expected values.
 */
#include "kesa/scoring/term_weight.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "kesa/core/json.h"
#include "kesa/scoring/bm25.h"
#include "scoring_fixture.h"

namespace kesa {
namespace {

using scoring_testing::all_hits;
using testing::build_segment;
using scoring_testing::Hit;
using scoring_testing::make_snapshot;
using scoring_testing::plain_idf;
using scoring_testing::plain_score;
using scoring_testing::plain_uniform_tf1;
using scoring_testing::supplier_of;
using scoring_testing::TopK;

// One text field, one keyword field whose values are single tokens, and one long field that only
// document 4 sets.
constexpr std::string_view kMapping =
    R"({"properties": {"t": {"type": "text"}, "k": {"type": "keyword"}, "n": {"type": "long"}}})";

// For 10 documents and frequency 1, ln((10 - 1 + 0.5) / (1 + 0.5) + 1) = ln(7.333...) ≈ 1.99243;
// at frequency 10 it is ln(0.5 / 10.5 + 1) ≈ 0.04652.
TEST(Bm25, IdfUsesTheSegmentFrequencyAndTheIndexCount) {
  EXPECT_EQ(bm25_idf(10, 1), 1.9924302f);
  EXPECT_EQ(bm25_idf(10, 10), 0.046520017f);
  EXPECT_EQ(bm25_idf(10, 1), plain_idf(10, 1));
}

// kOneDecimal rounds to one decimal and keeps a trailing ".0"; the default form drops the fraction
// of whole numbers and does not switch to an exponent for 376832.
TEST(Bm25, ExplanationNumbersPrintAsTheTextsWant) {
  EXPECT_EQ(format_float32(3.26f, FloatFormat::kOneDecimal), "3.3");
  EXPECT_EQ(format_float32(7.0f, FloatFormat::kOneDecimal), "7.0");
  EXPECT_EQ(format_float32(7.0f), "7");
  EXPECT_EQ(format_float32(376832.0f), "376832");
  EXPECT_EQ(format_float32(2.5f), "2.5");
}

// With avgdl 2, entry 0 is 1.2 * (0.25 + 0.75 * 0 / 2) = 0.3, the norm of a zero-length field.
TEST(Bm25, NoAverageLengthNeverGivesNaN) {
  // A field without norms anywhere has avgdl 0: lengths count as average instead of 0/0.
  const NormCache cache = build_norm_cache(0.0f);
  for (const float norm : cache) EXPECT_EQ(norm, 1.2f);
  EXPECT_EQ(build_norm_cache(2.0f)[0], 0.3f);
}

// Ten documents; the lengths of "t" are 3, 2, 1, 4, 0 (absent), 3, 2, 5, 1, 3.
std::vector<std::string> ten_documents() {
  // The lengths add up to 24, which gives the average of 2.4 used below.
  return {
      R"({"t": "apple pie crust", "k": "red"})",
      R"({"t": "apple apple", "k": "red"})",
      R"({"t": "crust", "k": "blue"})",
      R"({"t": "pie pie pie apple", "k": "red"})",
      R"({"k": "green", "n": 4})",
      R"({"t": "banana split now", "k": "blue"})",
      R"({"t": "split crust", "k": "red"})",
      R"({"t": "apple and pie and cream", "k": "blue"})",
      R"({"t": "cream", "k": "red"})",
      R"({"t": "all the rest", "k": "blue"})",
  };
}

// Hits arrive in document order and match doc_freqs entry by entry, and idf uses the number of
// matching documents. For "apple" (frequency 4), idf = ln(6.5 / 4.5 + 1) ≈ 0.8938. Document 1 has
// f = 2 and length 2, so norm = 1.2 * (0.25 + 0.75 * 2 / 2.4) = 1.05 and the score is 2 * 2.2 *
// 0.8938 / 3.05 ≈ 1.289.
TEST(TermWeight, ScoresFollowTheFormulaForEveryDocument) {
  auto segment = build_segment(1, kMapping, ten_documents());
  const float avgdl = static_cast<float>(24.0 / 10.0);
  SearchSnapshot snapshot = make_snapshot({segment}, {{"t", avgdl}, {"k", 1.0f}});
  const float lengths[] = {3, 2, 1, 4, 0, 3, 2, 5, 1, 3};

  struct Case {
    std::string term;
    std::vector<std::pair<uint32_t, float>> doc_freqs;
  };
  const Case cases[] = {
      {"apple", {{0, 1}, {1, 2}, {3, 1}, {7, 1}}},
      {"pie", {{0, 1}, {3, 3}, {7, 1}}},
      {"crust", {{0, 1}, {2, 1}, {6, 1}}},
      {"cream", {{7, 1}, {8, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.term);
    auto weight = TermWeight::create(snapshot, "t", c.term, false);
    const float idf = plain_idf(10, static_cast<double>(c.doc_freqs.size()));
    const std::vector<Hit> hits = all_hits(*weight, *segment);
    ASSERT_EQ(hits.size(), c.doc_freqs.size());
    for (size_t i = 0; i < hits.size(); ++i) {
      const auto [doc, freq] = c.doc_freqs[i];
      EXPECT_EQ(hits[i].doc, doc);
      EXPECT_EQ(hits[i].score, plain_score(idf, freq, lengths[doc], avgdl)) << "doc " << doc;
    }
    // The bulk path feeds the same pairs.
    TopK top(100, false);
    // top.sorted() orders by score, not by document, so each collected hit is matched to the
    // scorer's hit by document number.
    auto fed = weight->collect_all(*segment, top, 0);
    ASSERT_TRUE(fed.ok());
    ASSERT_EQ(**fed, hits.size());
    for (const Hit& hit : top.sorted()) {
      const auto it = std::find_if(hits.begin(), hits.end(),
                                   [&](const Hit& h) { return h.doc == hit.doc; });
      ASSERT_NE(it, hits.end());
      EXPECT_EQ(it->score, hit.score);
    }
  }
}

TEST(TermWeight, UniformSegmentsAndBlockLists) {
  // Every document of "k" has length 1, so the segment is uniform: frequency-1 documents take
  // the precomputed score; average length and f = 1 give exactly idf.
  auto segment = build_segment(1, kMapping, ten_documents());
  SearchSnapshot snapshot = make_snapshot({segment}, {{"k", 1.0f}});
  auto weight = TermWeight::create(snapshot, "k", "green", false);
  const std::vector<Hit> hits = all_hits(*weight, *segment);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].doc, 4u);
  EXPECT_EQ(hits[0].score, plain_uniform_tf1(plain_idf(10, 1), 1, 1.0f));
  EXPECT_EQ(hits[0].score, 1.9924302f);

  // A single document holding a term twice is scored with f = 2 although its norms are uniform.
  auto single = build_segment(2, kMapping, {R"({"t": "x x"})"});
  SearchSnapshot one = make_snapshot({single}, {{"t", 2.0f}});
  const std::vector<Hit> twice = all_hits(*TermWeight::create(one, "t", "x", false), *single);
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_EQ(twice[0].score, plain_score(plain_idf(1, 1), 2, 2, 2.0f));
}

// Document count 4 and frequency 3 give idf = ln(1.5 / 3.5 + 1) ≈ 0.3567. Because every "k" length
// equals the average of 1, each of the three documents scores exactly that idf in both segments.
TEST(TermWeight, SegmentsShareCountAverageAndFrequency) {
  // The document frequency is summed over the segments like the count: equal documents score
  // alike wherever they were stored, and the explanation shows the index-wide frequency.
  auto first = build_segment(1, kMapping, {R"({"k": "a"})", R"({"k": "b"})"});
  auto second = build_segment(2, kMapping, {R"({"k": "a"})", R"({"k": "a"})"});
  SearchSnapshot snapshot = make_snapshot({first, second}, {{"k", 1.0f}});
  auto weight = TermWeight::create(snapshot, "k", "a", false);
  EXPECT_EQ(weight->doc_freq(), 3u);
  const auto in_first = all_hits(*weight, *first);
  const auto in_second = all_hits(*weight, *second);
  ASSERT_EQ(in_first.size(), 1u);
  ASSERT_EQ(in_second.size(), 2u);
  const float expected = plain_uniform_tf1(plain_idf(4, 3), 1, 1.0f);
  EXPECT_EQ(in_first[0].score, expected);
  EXPECT_EQ(in_second[0].score, expected);
  EXPECT_EQ(in_second[1].score, expected);
  const Explanation explained = weight->explain(*first, 0);
  EXPECT_EQ(explained.value, expected);
  ASSERT_EQ(explained.details.size(), 4u);
  EXPECT_EQ(explained.details[0].description, "idf(docFreq=3, docCount=4)");
  // A term absent from one segment still counts the other's documents; the cost of a segment's
  // supplier stays its own frequency.
  auto only_b = TermWeight::create(snapshot, "k", "b", false);
  EXPECT_EQ(only_b->doc_freq(), 1u);
  EXPECT_EQ(supplier_of(*weight, *first)->cost(), 1u);
  EXPECT_EQ(supplier_of(*weight, *second)->cost(), 2u);
}

// In filter mode every match scores a constant 1.0. An unknown field or term yields an ok result
// holding a null supplier, and collect_all then feeds nothing. A supplier's cost is the term's
// frequency in that segment, 3 for "pie".
TEST(TermWeight, FilterModeAbsentFieldsAndTerms) {
  auto segment = build_segment(1, kMapping, ten_documents());
  SearchSnapshot snapshot = make_snapshot({segment}, {{"t", 2.4f}});
  const auto filtered = all_hits(*TermWeight::create(snapshot, "t", "apple", true), *segment);
  ASSERT_EQ(filtered.size(), 4u);
  for (const Hit& hit : filtered) EXPECT_EQ(hit.score, 1.0f);

  for (const auto& [field, term] : {std::pair{"missing", "apple"}, std::pair{"t", "zebra"}}) {
    auto weight = TermWeight::create(snapshot, field, term, false);
    auto supplier = weight->scorer(*segment);
    ASSERT_TRUE(supplier.ok());
    EXPECT_EQ(*supplier, nullptr);
    TopK top(10, false);
    auto fed = weight->collect_all(*segment, top, 0);
    ASSERT_TRUE(fed.ok());
    EXPECT_EQ(**fed, 0u);
  }
  auto supplier = supplier_of(*TermWeight::create(snapshot, "t", "pie", false), *segment);
  EXPECT_EQ(supplier->cost(), 3u);
}

// An avgdl of 3.26 checks that the explanation prints it with one decimal as "3.3" while
// details[3] keeps the exact float. Document 3, "pie pie pie apple", has f = 3 and length 4.
TEST(TermWeight, Explanations) {
  auto segment = build_segment(1, kMapping, ten_documents());
  SearchSnapshot snapshot = make_snapshot({segment}, {{"t", 3.26f}});
  auto weight = TermWeight::create(snapshot, "t", "pie", false);

  const Explanation found = weight->explain(*segment, 3);
  const float idf = plain_idf(10, 3);
  // The value is the score the scorer gives the document, to the bit; the formula written out
  // in another operation order agrees up to rounding.
  const float expected = (3.0f * 2.2f) / ((4.0f * 0.75f / 3.26f + 0.25f) * 1.2f + 3.0f) * idf;
  EXPECT_FLOAT_EQ(found.value, expected);
  const std::vector<Hit> scored = all_hits(*weight, *segment);
  const auto doc3 =
      std::find_if(scored.begin(), scored.end(), [](const Hit& hit) { return hit.doc == 3; });
  ASSERT_NE(doc3, scored.end());
  EXPECT_EQ(found.value, doc3->score);
  EXPECT_EQ(found.description, "score(freq=3) = idf * tf_norm, term=pie, field=t");
  ASSERT_EQ(found.details.size(), 4u);
  EXPECT_EQ(found.details[0].value, idf);
  EXPECT_EQ(found.details[0].description, "idf(docFreq=3, docCount=10)");
  EXPECT_EQ(found.details[1].value, 3.0f);
  EXPECT_EQ(found.details[1].description, "tf(freq=3 in doc 3)");
  EXPECT_EQ(found.details[2].value, 4.0f);
  EXPECT_EQ(found.details[2].description, "dl(fieldLength=4)");
  EXPECT_EQ(found.details[3].value, 3.26f);
  EXPECT_EQ(found.details[3].description, "avgdl(avgFieldLength=3.3)");

  const struct {
    std::string field;
    std::string term;
    uint32_t doc;
    std::string description;
  } failures[] = {
      {"missing", "pie", 0, "no field 'missing' in segment"},
      {"t", "zebra", 0, "term 'zebra' not found in field 't'"},
      {"t", "pie", 1, "doc 1 does not contain term 'pie'"},
      {"t", "pie", 99, "doc 99 does not contain term 'pie'"},
  };
  // Each failure gives value 0, no details and a message naming the cause. A document outside the
  // segment (99) reads the same as one lacking the term.
  for (const auto& failure : failures) {
    const Explanation e =
        TermWeight::create(snapshot, failure.field, failure.term, false)->explain(*segment, failure.doc);
    EXPECT_EQ(e.value, 0.0f);
    EXPECT_EQ(e.description, failure.description);
    EXPECT_TRUE(e.details.empty());
  }
}

// A NaN value is written as null, and object keys come out sorted: description, details, value.
TEST(Explanation, JsonShapeAndNonFiniteValues) {
  Explanation e{std::nanf(""), "root", {{2.5f, "child", {}}}};
  const Value json = explanation_to_json(e);
  EXPECT_EQ(to_json(json),
            R"({"description":"root","details":[{"description":"child","details":[],)"
            R"("value":2.5}],"value":null})");
}

}  // namespace
}  // namespace kesa
