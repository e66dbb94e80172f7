/*
 * Tests the term-level weights one query kind at a time: range, exists, typed terms on column-only
 * fields, match-all and match-none, plus the byte wildcard matcher, term expansion and the byte
 * Levenshtein distance. Each test builds a small snapshot with snapshot_of from a mapping and a
 * list of documents per segment, makes a weight, and walks its scorer segment by segment. Most
 * checks go through matches, which also requires every match to score exactly 1.0. Expected
 * matches are (segment index, doc within segment) pairs, so a segment that yields nothing shows up
 * directly in the result.
 */
#include "kesa/query/term_level_weights.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "kesa/core/json.h"
#include "kesa/query/column_term_weight.h"
#include "kesa/segment/reader.h"
#include "test_support.h"

namespace kesa {
namespace {

using testing::snapshot_of;

// (segment index, doc) of every match, with scores.
std::vector<std::pair<size_t, uint32_t>> matches(const Weight& weight,
                                                 const SearchSnapshot& snapshot) {
  std::vector<std::pair<size_t, uint32_t>> out;
  for (size_t s = 0; s < snapshot.segments.size(); ++s) {
    // A failed Result is reported, but that segment is then skipped so the remaining segments are
    // still walked.
    auto supplier = weight.scorer(*snapshot.segments[s]);
    EXPECT_TRUE(supplier.ok());
    // An empty supplier means the weight has nothing to match in this segment; it adds no pairs
    // and is not an error.
    if (!supplier.ok() || !*supplier) continue;
    auto scorer = (*supplier)->get();
    // The walk starts from doc(), the scorer's current position, so the first match is read before
    // any call to next.
    for (uint32_t d = scorer->doc(); d != NO_MORE_DOCS; d = scorer->next()) {
      // Every weight walked here must score each match as the constant 1.0, so this helper only
      // fits constant-scoring weights.
      EXPECT_EQ(scorer->score(), 1.0f);
      out.emplace_back(s, d);
    }
  }
  return out;
}

using Matches = std::vector<std::pair<size_t, uint32_t>>;

TEST(RangeWeight, BoundsAndSegmentSkipping) {
  auto snapshot = snapshot_of(R"({"properties": {"n": {"type": "long"}, "f": {"type": "double"},
                                                 "k": {"type": "keyword"}}})",
                              {{R"({"n": 5, "f": 10.0})", R"({"n": 10, "f": 9.5})", R"({"k": "x"})"},
                               {R"({"n": 20})", R"({"n": 10})"}});
  // RangeBounds is filled positionally as gte, gt, lte, lt; an empty optional leaves that side
  // open.
  struct Case {
    const char* field;
    RangeBounds bounds;
    Matches expected;
  };
  // Doc 2 of segment 0 has no n, so it never appears. For f, only 10.0 passes gte 10 and lte 10;
  // the 9.5 in doc 1 does not.
  const Case cases[] = {
      {"n", {10.0, {}, {}, 10.0}, {}},                            // gte 10, lt 10
      {"n", {10.0, {}, 10.0, {}}, {{0, 1}, {1, 1}}},              // gte 10, lte 10
      {"f", {10.0, {}, 10.0, {}}, {{0, 0}}},                      // the double 10.0
      {"n", {}, {{0, 0}, {0, 1}, {1, 0}, {1, 1}}},                // no bounds: every value
      {"n", {{}, 5.0, {}, {}}, {{0, 1}, {1, 0}, {1, 1}}},         // gt 5
      {"n", {{}, {}, {}, 6.0}, {{0, 0}}},                         // lt 6: segment 1 skipped
      {"k", {}, {}},                                              // strings are not numbers
      {"missing", {}, {}},
  };
  for (const Case& c : cases) {
    // The pairs come out segment by segment and in doc order within each segment, which is the
    // order the expected lists are written in.
    EXPECT_EQ(matches(*make_range_weight(c.field, c.bounds), snapshot), c.expected) << c.field;
  }
}

// Matches are tested a block of documents at a time: runs that cross block borders, documents
// without a value, a constant column, and advance to targets inside and past a block agree with
// testing each document.
TEST(RangeWeight, BlocksAgreeWithEachDocument) {
  // 300 documents span several 64-document blocks; the advance targets below sit on both sides of
  // 64 and 128.
  constexpr uint32_t kDocs = 300;
  std::vector<std::string> documents;
  for (uint32_t i = 0; i < kDocs; ++i) {
    // f rises by half a step per document, from 0 at i = 0 to 149.5 at i = 299; c is 7 everywhere.
    std::string document = R"({"c": 7, "f": )" + std::to_string(i * 0.5);
    // Every fifth document has no n. The others cycle through -35..34: i = 36 gives 1, and i = 70
    // has no value because 70 % 5 == 0.
    if (i % 5 != 0) document += R"(, "n": )" + std::to_string(int(i % 70) - 35);
    documents.push_back(document + "}");
  }
  auto snapshot = snapshot_of(R"({"properties": {"n": {"type": "long"}, "f": {"type": "double"},
                                                 "c": {"type": "long"}}})",
                              {documents});
  // Mirrors the document generator, so the expected matches are computed without the index.
  const auto value = [](const std::string& field, uint32_t i) -> std::optional<double> {
    if (field == "c") return 7.0;
    if (field == "f") return i * 0.5;
    if (i % 5 == 0) return std::nullopt;
    return double(int(i % 70) - 35);
  };
  struct Case {
    const char* field;
    RangeBounds bounds;
  };
  // For f, gte 31.5 and lte 64 covers i = 63 through 128. With gt 31.5 and lt 32.0, i = 63 and 64
  // are both excluded, leaving nothing. With gt 31.0 and lt 32.5, exactly those two remain.
  const Case cases[] = {
      {"n", {-3.0, {}, {}, 3.0}},    // short runs in every block
      {"n", {{}, 30.0, {}, {}}},     // rare matches
      {"f", {31.5, {}, 64.0, {}}},   // one run across the block border at 64
      {"f", {{}, {}, {}, 0.5}},      // the first document alone
      {"f", {149.5, {}, {}, {}}},    // the last document alone
      {"c", {7.0, {}, 7.0, {}}},     // every document of a constant column
      {"f", {{}, 31.5, {}, 32.0}},   // exclusive bounds on neighbouring values: nothing between
      {"f", {{}, 31.0, {}, 32.5}},   // exclusive bounds half a step away
      {"n", {0.0, 0.0, {}, {}}},     // gte and gt together: the stricter holds
      {"n", {{}, {}, {}, NAN}},      // a NaN bound matches nothing
      {"n", {NAN, {}, {}, {}}},
  };
  const SegmentReader& segment = *snapshot.segments[0];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    std::vector<uint32_t> expected;
    for (uint32_t i = 0; i < kDocs; ++i) {
      const std::optional<double> v = value(c.field, i);
      // Each present bound is applied with its own comparison, and a document without a value
      // never matches. Any comparison with NaN is false, so the NaN cases expect no documents.
      if (v && (!c.bounds.gte || *v >= *c.bounds.gte) && (!c.bounds.gt || *v > *c.bounds.gt) &&
          (!c.bounds.lte || *v <= *c.bounds.lte) && (!c.bounds.lt || *v < *c.bounds.lt)) {
        expected.push_back(i);
      }
    }
    const auto weight = make_range_weight(c.field, c.bounds);
    std::vector<uint32_t> walked;
    for (const auto& [s, d] : matches(*weight, snapshot)) walked.push_back(d);
    EXPECT_EQ(walked, expected);
    for (uint32_t target : {0u, 1u, 63u, 64u, 65u, 127u, 128u, 200u, 299u, 300u}) {
      // A fresh scorer for each target, so every advance starts from the first match.
      auto supplier = weight->scorer(segment);
      ASSERT_TRUE(supplier.ok());
      // A null supplier is accepted only when nothing is expected, as with the NaN bounds.
      if (!*supplier) {
        EXPECT_TRUE(expected.empty());
        continue;
      }
      auto scorer = (*supplier)->get();
      // The first expected document at or after the target, or NO_MORE_DOCS when the target is
      // past the last match, as 300 is.
      const auto next = std::lower_bound(expected.begin(), expected.end(), target);
      const uint32_t want = next == expected.end() ? NO_MORE_DOCS : *next;
      // advance is only called with a target beyond the current doc; when the scorer already sits
      // at or past the target, its current doc is the answer.
      EXPECT_EQ(target <= scorer->doc() ? scorer->doc() : scorer->advance(target), want)
          << target;
    }
  }
}

TEST(ExistsWeight, NormsOrColumnValues) {
  auto snapshot = snapshot_of(R"({"properties": {"t": {"type": "text"}, "n": {"type": "integer"},
                                                 "b": {"type": "boolean"}}})",
                              {{R"({"t": "a b", "n": 1})", R"({"b": false})", R"({"t": ""})"}});
  // For the text field only doc 0 counts, because doc 2's empty string leaves no tokens.
  EXPECT_EQ(matches(*make_exists_weight("t"), snapshot), (Matches{{0, 0}}));
  EXPECT_EQ(matches(*make_exists_weight("n"), snapshot), (Matches{{0, 0}}));
  // The boolean false in doc 1 is a value, so it exists.
  EXPECT_EQ(matches(*make_exists_weight("b"), snapshot), (Matches{{0, 1}}));
  EXPECT_EQ(matches(*make_exists_weight("nope"), snapshot), Matches{});
}

// term and terms on fields that keep only column values match by value (mended: they used to
// match nothing, having no terms); ip values are compared in canonical form.
TEST(TypedTermsWeight, ColumnValuesReadByTheFieldsType) {
  // Values are read through each field's mapped type, both as stored and as queried. The string
  // "0.5" and the integer 2 are both floats for f. Doc 0's date string and doc 1's number are
  // expected to be one stored value, since both day queries match both documents.
  auto snapshot = snapshot_of(
      R"({"properties": {"n": {"type": "long"}, "f": {"type": "float"}, "ok": {"type": "boolean"},
                         "day": {"type": "date"}, "ip": {"type": "ip"}, "k": {"type": "keyword"}}})",
      {{R"({"n": 3, "f": 0.5, "ok": true, "day": "2024-01-02", "ip": "::ffff:10.0.0.1"})",
        R"({"n": -4, "f": 2, "ok": false, "day": 1704153600000})", R"({"k": "3"})"},
       {R"({"n": 3.9, "f": "0.5", "ip": "2001:DB8::1"})", R"({"n": 7})"}});
  struct Case {
    const char* field;
    std::vector<std::string> values;
    Matches expected;
  };
  // Values the type cannot parse are dropped rather than failing: the list -4, 7, x still matches
  // the two valid numbers, while x alone, 3.5 for a long and yes for a boolean match nothing.
  const Case cases[] = {
      {"n", {"3"}, {{0, 0}, {1, 0}}},  // 3.9 was stored as 3
      {"n", {"3.0"}, {{0, 0}, {1, 0}}},
      {"n", {"3.5"}, {}},
      {"n", {"-4", "7", "x"}, {{0, 1}, {1, 1}}},
      {"n", {"x"}, {}},
      {"f", {"0.5"}, {{0, 0}, {1, 0}}},
      {"f", {"2"}, {{0, 1}}},
      {"ok", {"true"}, {{0, 0}}},
      {"ok", {"false", "true"}, {{0, 0}, {0, 1}}},
      {"ok", {"yes"}, {}},
      {"day", {"1704153600000"}, {{0, 0}, {0, 1}}},
      {"day", {"2024-01-02T00:00:00Z"}, {{0, 0}, {0, 1}}},
      {"day", {"2024-01-03"}, {}},
      {"n", {}, {}},
  };
  for (const Case& c : cases) {
    // The snapshot is passed so the weight can look up the field's type in the mapping.
    auto weight = make_typed_terms_weight(snapshot, c.field, c.values, false);
    ASSERT_NE(weight, nullptr) << c.field;
    EXPECT_EQ(matches(*weight, snapshot), c.expected) << c.field << " " << c.values.size();
  }
  // Addresses are terms: the query value is put in canonical form before the lookup.
  for (const char* address : {"::ffff:10.0.0.1", "::FFFF:10.0.0.1", "0:0:0:0:0:ffff:a00:1"}) {
    auto weight = make_typed_terms_weight(snapshot, "ip", {address}, true);
    ASSERT_NE(weight, nullptr);
    // Only segment 0's doc 0 holds this address; the 2001:DB8::1 in segment 1 must not match.
    size_t found = 0;
    for (const auto& segment : snapshot.segments) {
      auto supplier = weight->scorer(*segment);
      ASSERT_TRUE(supplier.ok());
      // Only a segment's first match is tested, so found counts segments with a match, not
      // documents.
      if (*supplier) found += (*supplier)->get()->doc() != NO_MORE_DOCS;
    }
    EXPECT_EQ(found, 1u) << address;
  }
  // Keyword fields and unmapped fields keep their term lookups.
  EXPECT_EQ(make_typed_terms_weight(snapshot, "k", {"3"}, false), nullptr);
  EXPECT_EQ(make_typed_terms_weight(snapshot, "unmapped", {"3"}, false), nullptr);
}

TEST(MatchAllWeight, IncludesNestedChildren) {
  auto snapshot = snapshot_of(R"({"properties": {"c": {"type": "nested"}}})",
                              {{R"({"c": [{"x": 1}, {"x": 2}]})"}, {}});
  // matches_all reports the match-all property without any segment being walked.
  auto all = make_match_all_weight();
  EXPECT_TRUE(all->matches_all());
  // The parent and its two nested children are separate ids 0 to 2 in segment 0, and the empty
  // second segment adds none.
  EXPECT_EQ(matches(*all, snapshot), (Matches{{0, 0}, {0, 1}, {0, 2}}));
  EXPECT_EQ(matches(*make_match_none_weight(), snapshot), Matches{});
}

TEST(Wildcard, MatchesBytes) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"c?t", "cat", true},     {"c?t", "c\xc3\xa5t", false}, {"c??t", "c\xc3\xa5t", true},
      {"*", "", true},          {"*", "anything", true},      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false}, {"ab", "abc", false},       {"", "", true},
      {"*a", "bbbba", true},    {"**a?", "xab", true},        {"?", "", false},
  };
  for (const auto& [pattern, term, expected] : cases) {
    EXPECT_EQ(wildcard_matches(pattern, term), expected) << pattern << " " << term;
  }
  // The prefix is the text before the first ? or *, or the whole pattern when it has neither.
  EXPECT_EQ(wildcard_literal_prefix("ab?c*"), "ab");
  EXPECT_EQ(wildcard_literal_prefix("abc"), "abc");
}

TEST(Expansion, WildcardRegexpAndFuzzyInSnapshotOrder) {
  auto snapshot = snapshot_of(
      R"({"properties": {"k": {"type": "keyword"}}})",
      {{R"({"k": "cut"})", R"({"k": "cat"})", R"({"k": "act"})"},
       {R"({"k": "cats"})", R"({"k": "at"})", R"({"k": "cat"})", R"({"k": "ab"})", R"({"k": "abc"})"}});
  // Terms come per segment in snapshot order, sorted within each segment and skipping ones already
  // seen. c* gives cat and cut from segment 0, then only cats from segment 1, because cat was
  // already found.
  EXPECT_EQ(*expand_wildcard(snapshot, "k", "c*"),
            (std::vector<std::string>{"cat", "cut", "cats"}));
  // At distance 1, act is excluded because a transposition costs two edits; at and cats come from
  // segment 1.
  EXPECT_EQ(*expand_fuzzy(snapshot, "k", "cat", 1),
            (std::vector<std::string>{"cat", "cut", "at", "cats"}));
  // The pattern must match the whole term, so ab yields ab but not abc.
  EXPECT_EQ(*expand_regexp(snapshot, "k", "ab"), std::vector<std::string>{"ab"});
  EXPECT_EQ(*expand_regexp(snapshot, "k", "ab.*"), (std::vector<std::string>{"ab", "abc"}));
  EXPECT_EQ(*expand_regexp(snapshot, "k", "^ab$"), std::vector<std::string>{"ab"});
  // Without a group the anchors bind to the alternatives: starts with a, or ends with t.
  EXPECT_EQ(*expand_regexp(snapshot, "k", "a|t"),
            (std::vector<std::string>{"act", "cat", "cut", "ab", "abc", "at"}));
  auto bad = expand_regexp(snapshot, "k", "(");
  ASSERT_FALSE(bad.ok());
  // rfind at position 0 succeeds only when the message begins with the prefix.
  EXPECT_EQ(bad.error().message().rfind("invalid regexp pattern: ", 0), 0u);
}

TEST(Levenshtein, BytesWithoutTranspositions) {
  // Without transpositions, swapping two letters costs a deletion plus an insertion.
  EXPECT_EQ(byte_levenshtein("cat", "act"), 2u);
  EXPECT_EQ(byte_levenshtein("kitten", "sitting"), 3u);
  EXPECT_EQ(byte_levenshtein("", "abc"), 3u);
  // For this long input the result is UINT32_MAX rather than the distance 299.
  EXPECT_EQ(byte_levenshtein(std::string(300, 'a'), "a"), UINT32_MAX);
}

}  // namespace
}  // namespace kesa
