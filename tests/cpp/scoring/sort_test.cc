/*
 * Exercises the sort module end to end: parsing a sort clause and a search_after list from JSON,
 * ordering single sort values and whole lists of them under sort specs, comparing a hit's values
 * with a request position, turning values back into JSON, and reading per-document values from a
 * segment's columns. The helpers sort_spec and field build SortSpec values, and score() through
 * missing() build SortValue by variant index, so each table states the kind of every value it
 * uses. Each test walks a table of cases in a loop and attaches the input or a label to every
 * failure message.
 */
#include "kesa/scoring/sort.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kesa/core/json.h"
#include "test_support.h"

namespace kesa {
namespace {

using Key = SortSpec::Key;

// Sets every member explicitly; field stays empty for the score and doc keys, and missing_first
// defaults to false, which means missing values sort last.
SortSpec sort_spec(Key key, bool descending, bool missing_first = false, std::string field = "") {
  SortSpec s;
  s.key = key;
  s.field = std::move(field);
  s.descending = descending;
  s.missing_first = missing_first;
  return s;
}
// A field key that is ascending with missing values last unless told otherwise, matching the
// defaults the parse cases expect.
SortSpec field(std::string name, bool descending = false, bool missing_first = false) {
  return sort_spec(Key::kField, descending, missing_first, std::move(name));
}
// What a bare "_score" parses to, and also what ParseSort.Shapes expects for every array element
// that is neither a string nor an object.
const SortSpec kScoreDesc = sort_spec(Key::kScore, true);

// Going by the expectations, "_score" defaults to descending while "_doc" and fields default to
// ascending. A string order other than "desc" ("asc", "up", "DESC") gives ascending, and a
// non-string order such as 1 keeps the key's default. Missing placement changes only for "_first".
// An object, number, boolean or null at the top level is rejected with nullopt, while an empty
// array gives an empty list.
TEST(ParseSort, Shapes) {
  struct Case {
    const char* json;
    std::optional<std::vector<SortSpec>> expected;
  };
  const std::vector<Case> cases = {
      {R"("price")", std::vector{field("price")}},
      {R"("_score")", std::vector{kScoreDesc}},
      {R"("_doc")", std::vector{sort_spec(Key::kDoc, false)}},
      {R"([])", std::vector<SortSpec>{}},
      {R"(["_score"])", std::vector{kScoreDesc}},
      {R"([{"_score": "asc"}])", std::vector{sort_spec(Key::kScore, false)}},
      {R"([{"_score": {"order": "asc"}}])", std::vector{sort_spec(Key::kScore, false)}},
      {R"([{"_score": {"order": 1}}])", std::vector{kScoreDesc}},
      {R"([{"_score": "up"}])", std::vector{sort_spec(Key::kScore, false)}},
      {R"([{"_doc": "desc"}])", std::vector{sort_spec(Key::kDoc, true)}},
      {R"([7, true, null, [1], {}])",
       std::vector{kScoreDesc, kScoreDesc, kScoreDesc, kScoreDesc, kScoreDesc}},
      {R"([{"price": {"order": "desc", "missing": "_first"}}])",
       std::vector{field("price", true, true)}},
      {R"([{"price": {"missing": "_last"}}])", std::vector{field("price")}},
      {R"([{"price": {"missing": 1, "order": "DESC"}}])", std::vector{field("price")}},
      {R"([{"price": 3}])", std::vector{field("price")}},
      // Only the first key of an object (byte order) counts.
      {R"([{"b": "desc", "a": "asc"}])", std::vector{field("a")}},
      {R"(["a", {"b": "desc"}, "_doc"])",
       std::vector{field("a"), field("b", true), sort_spec(Key::kDoc, false)}},
      {R"({"price": "asc"})", std::nullopt},
      {R"(5)", std::nullopt},
      {R"(true)", std::nullopt},
      {R"(null)", std::nullopt},
  };
  // parse_json is dereferenced without a check, so every case's JSON must itself be well formed.
  for (const Case& c : cases) {
    EXPECT_EQ(parse_sort(*parse_json(c.json)), c.expected) << c.json;
  }
}

// Strings map to index 4, booleans to 5 and integers that fit int64 to 3. 9223372036854775808 is
// one past the int64 maximum, so it falls back to a double (index 2), as 1.5 does. Null, arrays
// and objects all become missing (index 6).
TEST(ParseSearchAfter, ElementKinds) {
  const Value input = *parse_json(
      R"(["a", true, 10, -3, 9223372036854775807, 9223372036854775808, 1.5, null, [1], {}])");
  const std::vector<SortValue> expected = {
      SortValue(std::in_place_index<4>, "a"),
      SortValue(std::in_place_index<5>, true),
      SortValue(std::in_place_index<3>, int64_t{10}),
      SortValue(std::in_place_index<3>, int64_t{-3}),
      SortValue(std::in_place_index<3>, std::numeric_limits<int64_t>::max()),
      SortValue(std::in_place_index<2>, 9223372036854775808.0),
      SortValue(std::in_place_index<2>, 1.5),
      SortValue(std::in_place_index<6>),
      SortValue(std::in_place_index<6>),
      SortValue(std::in_place_index<6>),
  };
  EXPECT_EQ(parse_search_after(input.as_array()), expected);
}

// The indices used here (0 score as float, 1 doc as SortDoc over uint64, 2 double, 3 int64, 4
// string, 5 bool, 6 missing) must match the ones parse_search_after produces, or the parse tables
// stop comparing equal.
SortValue score(float v) { return SortValue(std::in_place_index<0>, v); }
SortValue doc(uint64_t v) { return SortValue(std::in_place_index<1>, SortDoc{v}); }
SortValue f64(double v) { return SortValue(std::in_place_index<2>, v); }
SortValue i64(int64_t v) { return SortValue(std::in_place_index<3>, v); }
SortValue str(std::string v) { return SortValue(std::in_place_index<4>, std::move(v)); }
SortValue boolean(bool v) { return SortValue(std::in_place_index<5>, v); }
SortValue missing() { return SortValue(std::in_place_index<6>); }

// Results read as "a sorts before/after b" under the spec. Descending flips the order of values
// but not where missing goes: missing stays after values in both directions unless missing_first
// puts it before in both. NaN and values of different kinds compare equivalent. The doc case would
// reverse if 1<<63 were read as signed. The byte case puts 'z' (0x7a) before a lead byte of 0xc3,
// which holds only for unsigned bytes.
TEST(CompareSortValues, Table) {
  constexpr auto kBefore = std::weak_ordering::less;
  constexpr auto kEqual = std::weak_ordering::equivalent;
  constexpr auto kAfter = std::weak_ordering::greater;
  const double nan = std::nan("");
  struct Case {
    SortValue a;
    SortValue b;
    SortSpec key;
    std::weak_ordering expected;
    const char* what;
  };
  const std::vector<Case> cases = {
      {i64(1), i64(2), field("f"), kBefore, "i64 ascending"},
      {i64(1), i64(2), field("f", true), kAfter, "i64 descending"},
      {i64(-5), i64(3), field("f"), kBefore, "i64 is signed"},
      {doc(1), doc(uint64_t{1} << 63), field("f"), kBefore, "doc is unsigned"},
      {f64(2.5), f64(-1), field("f"), kAfter, "f64"},
      {f64(nan), f64(1), field("f"), kEqual, "NaN equals everything"},
      {score(nan), score(1), kScoreDesc, kEqual, "NaN score"},
      {score(3), score(1), kScoreDesc, kBefore, "score descending"},
      {str("ab"), str("abc"), field("f"), kBefore, "proper prefix first"},
      {str("z"), str("\xc3\xa9"), field("f"), kBefore, "bytes are unsigned"},
      {str("b"), str("a"), field("f", true), kBefore, "string descending"},
      {boolean(false), boolean(true), field("f"), kBefore, "false before true"},
      {missing(), missing(), field("f"), kEqual, "both missing"},
      {missing(), i64(1), field("f"), kAfter, "missing last ascending"},
      {missing(), i64(1), field("f", true), kAfter, "missing last descending"},
      {i64(1), missing(), field("f", true), kBefore, "value before missing"},
      {missing(), i64(1), field("f", false, true), kBefore, "missing first ascending"},
      {missing(), i64(1), field("f", true, true), kBefore, "missing first descending"},
      {i64(1), missing(), field("f", true, true), kAfter, "value after missing first"},
      {i64(1), f64(0.5), field("f"), kEqual, "i64 vs f64"},
      {str("a"), boolean(true), field("f"), kEqual, "str vs bool"},
      {score(1), doc(0), field("f"), kEqual, "score vs doc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compare_sort_values(c.a, c.b, c.key), c.expected) << c.what;
  }
}

// x against y ties on key a (1 and 1); key b is descending, so 5 sorts after 7 and the result is
// greater. z against x compares f64(9) with i64(1) on key a, which is equivalent across kinds, so
// key b decides: 7 before 5, giving less. When one list is shorter, comparison stops at its end
// with equivalent, and this includes the empty list.
TEST(CompareSortLists, FirstUnequalDecidesAndShortListsStopEarly) {
  const std::vector<SortSpec> specs = {field("a"), field("b", true)};
  const std::vector<SortValue> x = {i64(1), i64(5)};
  const std::vector<SortValue> y = {i64(1), i64(7)};
  const std::vector<SortValue> z = {f64(9), i64(7)};
  EXPECT_EQ(compare_sort_lists(x, y, specs), std::weak_ordering::greater);
  // Different kinds on the first key fall through to the second.
  EXPECT_EQ(compare_sort_lists(z, x, specs), std::weak_ordering::less);
  const std::vector<SortValue> only_first = {i64(1)};
  EXPECT_EQ(compare_sort_lists(x, only_first, specs), std::weak_ordering::equivalent);
  EXPECT_EQ(compare_sort_lists(x, {}, specs), std::weak_ordering::equivalent);
}

// A search_after position read from a request compares numbers by value whatever their kinds:
// a score handed back as a double, a "_doc" value as an integer, an integer for a float column.
// Comparing them as different kinds (equal) skipped the key and lost or repeated hits.
TEST(CompareWithPosition, NumbersByValueAcrossKinds) {
  // Parsing gives f64 1.25, i64 2000000003, i64 10, f64 2.5, i64 9007199254740993 (2^53+1) and f64
  // -1.5. So each case below pairs a hit value with a position of a possibly different numeric
  // kind.
  const SortSpec doc_asc = sort_spec(Key::kDoc, false);
  const std::vector<SortValue> position_values = parse_search_after(
      testing::json(R"([1.25, 2000000003, 10, 2.5, 9007199254740993, -1.5])").as_array());
  struct Case {
    SortValue value;
    size_t position;  // index into position_values
    SortSpec spec;
    std::weak_ordering expected;
  };
  // For example, i64(2^53) against i64(2^53+1) must be less. Converting both to double would round
  // 2^53+1 down to 2^53 and make them equal, and the f64 case shows a double is also held exactly
  // against the integer. f64(9.5) against 10 under a descending spec sorts after it, giving
  // greater.
  const Case cases[] = {
      {score(1.25f), 0, kScoreDesc, std::weak_ordering::equivalent},
      {score(1.5f), 0, kScoreDesc, std::weak_ordering::less},
      {score(1.0f), 0, kScoreDesc, std::weak_ordering::greater},
      {doc(2000000003), 1, doc_asc, std::weak_ordering::equivalent},
      {doc(2000000004), 1, doc_asc, std::weak_ordering::greater},
      {f64(10.0), 2, field("f"), std::weak_ordering::equivalent},
      {f64(10.5), 2, field("f"), std::weak_ordering::greater},
      {f64(9.5), 2, field("f", true), std::weak_ordering::greater},
      {i64(2), 3, field("n"), std::weak_ordering::less},
      {i64(3), 3, field("n"), std::weak_ordering::greater},
      {i64(-2), 5, field("n"), std::weak_ordering::less},
      {i64(-1), 5, field("n"), std::weak_ordering::greater},
      // Integers beyond a double's precision compare exactly with integers.
      {i64(9007199254740992), 4, field("n"), std::weak_ordering::less},
      {f64(9007199254740992.0), 4, field("n"), std::weak_ordering::less},
      // Missing values and strings keep their own rules.
      {missing(), 2, field("f"), std::weak_ordering::greater},
      {str("x"), 2, field("f"), std::weak_ordering::equivalent},
  };
  for (const Case& c : cases) {
    const SortValue& position = position_values[c.position];
    // Each case wraps its value, position and spec as one-element spans, so only the single-key
    // comparison is exercised.
    EXPECT_EQ(compare_with_position(std::span(&c.value, 1), std::span(&position, 1),
                                    std::span(&c.spec, 1)),
              c.expected)
        << c.value.index() << " against position " << c.position;
  }
}

// Non-finite scores and doubles become null. The largest uint64 doc prints exactly rather than
// through a double. A double 2 prints as "2.0" while the integer 7 prints as "7", so the two kinds
// stay distinct in JSON. Strings are escaped.
TEST(SortValueToValue, Table) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    SortValue in;
    const char* json;
  };
  const std::vector<Case> cases = {
      {score(1.5f), "1.5"},
      {score(inf), "null"},
      {score(std::nanf("")), "null"},
      {doc(18446744073709551615u), "18446744073709551615"},
      {f64(2), "2.0"},
      {f64(-std::numeric_limits<double>::infinity()), "null"},
      {i64(-7), "-7"},
      {i64(7), "7"},
      {str("x\"y"), R"("x\"y")"},
      {boolean(false), "false"},
      {missing(), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_json(sort_value_to_value(c.in)), c.json) << c.json;
}

// Covers long, double, keyword and boolean columns. The text field "t" and a field absent from the
// mapping both read as missing even where a document has text. The score key returns the score
// passed in. The doc key for segment 7 is 7,000,000,000 plus the local document number.
TEST(SegmentSortValues, ReadsEachColumnKind) {
  auto segment = testing::build_segment(
      7,
      R"({"properties": {"i": {"type": "long"}, "d": {"type": "double"},
          "k": {"type": "keyword"}, "b": {"type": "boolean"}, "t": {"type": "text"},
          "c": {"type": "long"}}})",
      {R"({"i": -4, "d": 1.5, "k": "x", "b": true, "t": "hello", "c": 9})",
       R"({"t": "no values", "c": 9})"});
  const std::vector<SortSpec> specs = {field("i"), field("d"),  field("k"),     field("b"),
                                       field("t"), field("c"),  field("absent"), kScoreDesc,
                                       sort_spec(Key::kDoc, false)};
  // Resolution happens once per segment and spec list; value() then indexes the specs by position.
  auto keys = SegmentSortValues::resolve(*segment, specs);
  ASSERT_TRUE(keys.ok());
  const std::vector<SortValue> doc0 = {i64(-4),   f64(1.5), str("x"),   boolean(true),
                                       missing(), i64(9),   missing(),  score(2.5f),
                                       doc(7'000'000'000u)};
  const std::vector<SortValue> doc1 = {missing(), missing(), missing(), missing(),
                                       missing(), i64(9),    missing(), score(0.5f),
                                       doc(7'000'000'001u)};
  const float scores[] = {2.5f, 0.5f};
  const std::vector<SortValue>* expected[] = {&doc0, &doc1};
  // The same out is reused for every call and starts out holding a long string, so each call must
  // fully replace the previous kind and contents; anything left over fails the equality check.
  SortValue out = str("a long string that would otherwise be reallocated");
  for (uint32_t d = 0; d < 2; ++d) {
    for (size_t i = 0; i < specs.size(); ++i) {
      keys->value(i, d, scores[d], out);
      EXPECT_EQ(out, (*expected[d])[i]) << "doc " << d << " sort key " << i;
    }
  }
}

}  // namespace
}  // namespace kesa
