#include "kesa/core/value.h"

#include <gtest/gtest.h>

namespace kesa {
namespace {

TEST(Value, IntegersAreNormalizedBySign) {
  EXPECT_TRUE(Value(int64_t{5}).is_unsigned());
  EXPECT_EQ(Value(int64_t{5}).as_unsigned(), 5u);
  EXPECT_TRUE(Value(int64_t{0}).is_unsigned());
  EXPECT_TRUE(Value(int64_t{-1}).is_signed());
  EXPECT_EQ(Value(int64_t{5}), Value(uint64_t{5}));
}

TEST(Object, KeepsKeysSortedAndLastDuplicateWins) {
  Object object = Object::from_members(
      {{"b", Value(1)}, {"a", Value(2)}, {"b", Value(3)}, {"ab", Value(4)}, {"B", Value(5)}});
  std::vector<std::string> keys;
  for (const Member& m : object) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "ab", "b"}));
  EXPECT_EQ(*object.find("b"), Value(3));
  EXPECT_EQ(object.find("c"), nullptr);

  object.insert_or_assign("aa", Value("x"));
  object.insert_or_assign("a", Value(true));
  keys.clear();
  for (const Member& m : object) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "aa", "ab", "b"}));
  EXPECT_EQ(*object.find("a"), Value(true));
  EXPECT_TRUE(object.erase("aa"));
  EXPECT_FALSE(object.erase("aa"));
  EXPECT_EQ(object.size(), 4u);
}

TEST(Object, ByteOrderPutsNonAsciiAfterAscii) {
  Object object = Object::from_members({{"\xc3\xa9", Value(1)}, {"z", Value(2)}});
  EXPECT_EQ(object.begin()->key, "z");
}

}  // namespace
}  // namespace kesa
