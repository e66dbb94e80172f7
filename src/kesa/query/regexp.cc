/*
 * Builds the anchored form of a regexp query's pattern and compiles it with Unicode classes,
 * turning a compile failure into an invalid-query error that carries RE2's message.
 */
#include "kesa/query/regexp.h"

#include "kesa/analysis/regex.h"

namespace kesa {

std::string regexp_query_expression(std::string_view pattern) {
  // A pattern already wrapped in ^ and $ is kept as is, so its anchors are not doubled.
  if (!pattern.empty() && pattern.front() == '^' && pattern.back() == '$') {
    return std::string(pattern);
  }
  std::string expression;
  expression.reserve(pattern.size() + 2);
  expression += '^';
  expression += pattern;
  expression += '$';
  return expression;
}

Result<std::unique_ptr<const re2::RE2>> compile_regexp_query(std::string_view pattern) {
  std::string error;
  auto re = compile_unicode_pattern(regexp_query_expression(pattern), error);
  if (re == nullptr) return Error::invalid_query("invalid regexp pattern: " + error);
  return re;
}

}  // namespace kesa
