/*
 * Tests the Value and Object types: how integers are normalized, how Object orders its keys
 * bytewise and keeps the last value for a duplicate key, how members are looked up, replaced and
 * erased, and how find_non_finite reports the path to the first NaN or infinity it meets.
 */
#include "kesa/core/value.h"

#include <gtest/gtest.h>

#include <iterator>
#include <limits>
#include <optional>
#include <string>

namespace kesa {
namespace {

// A non-negative int64 is stored as unsigned, so Value(int64_t{5}) equals Value(uint64_t{5}). Zero
// also counts as unsigned.
TEST(Value, IntegersAreNormalizedBySign) {
  EXPECT_TRUE(Value(int64_t{5}).is_unsigned());
  EXPECT_EQ(Value(int64_t{5}).as_unsigned(), 5u);
  EXPECT_TRUE(Value(int64_t{0}).is_unsigned());
  EXPECT_TRUE(Value(int64_t{-1}).is_signed());
  EXPECT_EQ(Value(int64_t{5}), Value(uint64_t{5}));
}

TEST(Object, KeepsKeysSortedAndLastDuplicateWins) {
  // "b" appears twice and its later value 3 is kept. Keys compare by bytes, so "B" (0x42) sorts
  // before lowercase, and "a" sorts before "ab".
  Object object = Object::from_members(
      {{"b", Value(1)}, {"a", Value(2)}, {"b", Value(3)}, {"ab", Value(4)}, {"B", Value(5)}});
  std::vector<std::string> keys;
  for (const Member& m : object) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "ab", "b"}));
  EXPECT_EQ(*object.find("b"), Value(3));
  // A missing key gives nullptr rather than an error.
  EXPECT_EQ(object.find("c"), nullptr);

  // A new key is inserted in sorted position, and an existing key has its value replaced in place.
  object.insert_or_assign("aa", Value("x"));
  object.insert_or_assign("a", Value(true));
  keys.clear();
  for (const Member& m : object) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "aa", "ab", "b"}));
  EXPECT_EQ(*object.find("a"), Value(true));
  // erase reports whether a key was removed, so a second erase of "aa" gives false.
  EXPECT_TRUE(object.erase("aa"));
  EXPECT_FALSE(object.erase("aa"));
  EXPECT_EQ(object.size(), 4u);
}

TEST(Object, ByteOrderPutsNonAsciiAfterAscii) {
  // The lead byte 0xC3 of "é" is above 'z' (0x7A), so under byte order "z" comes first.
  Object object = Object::from_members({{"\xc3\xa9", Value(1)}, {"z", Value(2)}});
  EXPECT_EQ(object.begin()->key, "z");
}

TEST(FindNonFinite, NamesThePlaceOfTheFirstNanOrInfinity) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Builds a one-member object so the nested paths below stay short.
  auto object = [](std::string key, Value value) {
    return Value(Object::from_members({{std::move(key), std::move(value)}}));
  };
  struct Case {
    Value value;
    std::optional<std::string> place;
  };
  // A place is empty for the root value, joins keys with dots and marks array indexes as [i]. The
  // string "NaN" does not count, and an empty array yields nothing.
  const Case cases[] = {
      {Value(1.5), std::nullopt},
      {Value(std::numeric_limits<double>::max()), std::nullopt},
      {Value("NaN"), std::nullopt},
      {Value(nan), ""},
      {Value(-inf), ""},
      {object("range", object("size", object("gte", Value(nan)))), "range.size.gte"},
      {Value(Array{Value(1), Value(2.0), Value(inf)}), "[2]"},
      {object("terms", object("n", Value(Array{Value(1), object("x", Value(nan))}))),
       "terms.n[1].x"},
      // Objects are walked in key order: "a" comes before "b".
      {Value(Object::from_members({{"b", Value(nan)}, {"a", Value(Array{Value(inf)})}})), "a[0]"},
      {object("q", Value(Array{})), std::nullopt},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(find_non_finite(cases[i].value), cases[i].place) << "case " << i;
  }
}

}  // namespace
}  // namespace kesa
