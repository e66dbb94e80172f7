/*
 * Tests Error's display text for each kind, including an error whose message embeds another's
 * display text. It also tests how Result propagates errors through KESA_ASSIGN_OR_RETURN and
 * KESA_TRY, using the helpers half, quarter and check_even.
 */
#include "kesa/core/error.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "kesa/core/result.h"

namespace kesa {
namespace {

TEST(Error, DisplayTextsByKind) {
  EXPECT_EQ(Error::io("x").display(), "I/O error: x");
  EXPECT_EQ(Error::index_not_found("segment 7").display(), "index not found: segment 7");
  EXPECT_EQ(Error::index_corrupted("x").display(), "index corrupted: x");
  EXPECT_EQ(Error::unsupported_query("x").display(), "unsupported query type: x");
  EXPECT_EQ(Error::invalid_query("x").display(), "invalid query: x");
  // Wrapping composes display texts.
  Error inner = Error::invalid_query("unsupported field type: string");
  // The inner display text, prefix included, becomes part of the outer message, so the "invalid
  // query: " prefix appears twice.
  EXPECT_EQ(Error::invalid_query("invalid mapping: " + inner.display()).display(),
            "invalid query: invalid mapping: invalid query: unsupported field type: string");
  EXPECT_EQ(Error::from_errno(ENOENT).kind(), ErrorKind::kIo);
  // The message carries the system's text for the errno value, so only a substring is checked.
  EXPECT_NE(Error::from_errno(ENOENT).message().find("No such file"), std::string::npos);
}

Result<int> half(int x) {
  // An odd input yields an invalid_query error with the message "odd". An even input yields its
  // half.
  if (x % 2) return Error::invalid_query("odd");
  return x / 2;
}

// quarter(8) gives 8 → 4 → 2. quarter(6) halves to 3, then the second half() fails and its error
// is returned unchanged.
Result<int> quarter(int x) {
  KESA_ASSIGN_OR_RETURN(int h, half(x));
  KESA_ASSIGN_OR_RETURN(h, half(h));
  return h;
}

// KESA_TRY discards the value of a successful call and returns only the error of a failed one.
Result<void> check_even(int x) {
  KESA_TRY(half(x));
  return {};
}

TEST(Result, PropagatesErrors) {
  EXPECT_EQ(*quarter(8), 2);
  EXPECT_EQ(quarter(6).error().message(), "odd");
  EXPECT_TRUE(check_even(2).ok());
  EXPECT_FALSE(check_even(3).ok());
}

}  // namespace
}  // namespace kesa
