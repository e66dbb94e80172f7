/*
 * Tests the compact JSON writer, the JSON reader and the float32 formatter. Doubles must be
 * written in a form that reads back to the same bits, with ".0" or an exponent so they stay
 * doubles, and NaN or infinity are written as null. Objects are written with sorted keys and no
 * whitespace. Only quotes, backslashes and control bytes are escaped in strings. The reader must
 * accept every value kind, keep the last of two duplicate keys, and reject malformed text with
 * kInvalidQuery.
 */
#include "kesa/core/json.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

namespace kesa {
namespace {

// One expected rendering: the double and the exact text append_json_double must produce for it.
struct DoubleCase {
  double value;
  const char* text;
};

TEST(CompactJson, DoublesUseShortestFormWithFractionOrExponent) {
  // Plain decimals run up to 1e15 and down to 0.00001, and exponents start at 1e16 and 1e-6.
  // Integral values keep ".0" so they read back as doubles, and -0.0 keeps its sign.
  const DoubleCase cases[] = {
      {3.0, "3.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {100.0, "100.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {123456789.125, "123456789.125"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.25e-7, "1.25e-7"},
      {1e300, "1e300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_double(c.value, out);
    // The expected text is streamed as the failure message, so a failing case names itself.
    EXPECT_EQ(out, c.text) << c.text;
  }
}

TEST(CompactJson, DoublesReadBackExactly) {
  // The fixed seed 7 makes the 20000 bit patterns the same on every run.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double value;
    // Random bits reinterpreted as a double cover subnormals, negatives and extreme exponents that
    // decimal literals rarely reach.
    std::memcpy(&value, &bits, sizeof value);
    // NaN and infinities are skipped because they are written as null, which cannot read back as a
    // double.
    if (!std::isfinite(value)) continue;
    std::string text;
    append_json_double(value, text);
    auto parsed = parse_json(text);
    ASSERT_TRUE(parsed.ok()) << text;
    ASSERT_TRUE(parsed->is_double()) << text;
    const double read_back = parsed->as_double();
    // The comparison is bitwise because EXPECT_EQ on doubles would count 0.0 and -0.0 as equal.
    EXPECT_EQ(std::memcmp(&read_back, &value, sizeof value), 0) << text;
  }
}

TEST(CompactJson, WritesSortedKeysWithoutWhitespace) {
  Value doc(Object::from_members({{"b", Value(Array{Value(1), Value(int64_t{-2}), Value()})},
                                  {"a", Value("x\"y\\z\n\x01")},
                                  {"c", Value(Object())},
                                  {"d", Value(false)}}));
  EXPECT_EQ(to_json(doc), R"({"a":"x\"y\\z\n\u0001","b":[1,-2,null],"c":{},"d":false})");
}

TEST(CompactJson, NonAsciiIsWrittenAsIs) {
  EXPECT_EQ(to_json(Value("caf\xc3\xa9 \xe2\x82\xac")), "\"caf\xc3\xa9 \xe2\x82\xac\"");
}

TEST(JsonReader, ReadsEveryKind) {
  auto parsed = parse_json(
      R"( {"z": [1, -1, 1.5, 18446744073709551615, -9223372036854775808, "s\u00e9", true, null],
          "a": {"k": {}}, "a": 2 } )");
  ASSERT_TRUE(parsed.ok());
  const Value& v = *parsed;
  EXPECT_EQ(to_json(v), "{\"a\":2,\"z\":[1,-1,1.5,18446744073709551615,-9223372036854775808,"
                        "\"s\xc3\xa9\",true,null]}");
  const Array& z = v.find("z")->as_array();
  // A non-negative integer reads as unsigned and a negative one as signed, so 1 and -1 land in
  // different kinds.
  EXPECT_TRUE(z[0].is_unsigned());
  EXPECT_TRUE(z[1].is_signed());
  EXPECT_TRUE(z[2].is_double());
  // UINT64_MAX and INT64_MIN are the extremes of the two integer kinds and must not overflow into
  // doubles.
  EXPECT_EQ(z[3].as_unsigned(), UINT64_MAX);
  EXPECT_EQ(z[4].as_signed(), INT64_MIN);
}

TEST(JsonReader, RejectsMalformedText) {
  // The cases are, in order: empty text, an unclosed object, a missing value, a trailing comma, a
  // truncated literal, an invalid UTF-8 byte in a string, content after the value, and a leading
  // zero.
  for (const char* text : {"", "{", "{\"a\":}", "[1,]", "nul", "\"\xff\"", "{} x", "01"}) {
    auto parsed = parse_json(text);
    EXPECT_FALSE(parsed.ok()) << text;
    // error() is only read when the parse failed; a wrongly accepted text is already reported
    // above.
    if (!parsed.ok()) {
      EXPECT_EQ(parsed.error().kind(), ErrorKind::kInvalidQuery);
    }
  }
}

TEST(Float32Format, ShortestFormReadsBack) {
  // Unlike append_json_double, integral floats get no ".0". 0.1f prints as 0.1 rather than the
  // longer decimal of its double widening.
  EXPECT_EQ(format_float32(2.0f), "2");
  EXPECT_EQ(format_float32(0.5f), "0.5");
  EXPECT_EQ(format_float32(0.1f), "0.1");
  EXPECT_EQ(format_float32(1.2345678f), "1.2345678");
  EXPECT_EQ(format_float32(-3.25f), "-3.25");
  EXPECT_EQ(format_float32(0.0f), "0");
}

}  // namespace
}  // namespace kesa
