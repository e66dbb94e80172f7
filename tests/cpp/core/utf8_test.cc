/*
 * Checks that utf8_error returns nothing for valid UTF-8 and otherwise describes the first bad
 * spot: an invalid sequence with its byte length and start index, or a sequence cut off at the
 * end.
 */
#include "kesa/core/utf8.h"

#include <gtest/gtest.h>

namespace kesa {
namespace {

TEST(Utf8, DescribesTheFirstError) {
  // Overlong forms, surrogates and code points above U+10FFFF are rejected at their lead byte as
  // 1-byte sequences. "\xe2\x82x" counts 2 bytes because the valid prefix E2 82 is broken by 'x'.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", std::nullopt},
      {"plain ascii", std::nullopt},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", std::nullopt},
      {"\xff", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},       // overlong
      {"\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},   // overlong
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},   // surrogate
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // > U+10FFFF
      {"\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"x\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 1"},
      {"\xc3", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(utf8_error(text), error) << text;
}

}  // namespace
}  // namespace kesa
