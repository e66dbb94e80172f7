// The regular expression of a regexp query. The pattern must match a whole term, so it is
// anchored unless the user already anchored it, and compiled by RE2 with Unicode classes
// (linear-time matching; one compiled expression may be shared by many threads).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "kesa/core/result.h"

namespace kesa {

// The pattern itself when it is non-empty, starts with "^" and ends with "$"; otherwise
// "^" + pattern + "$", without a group, so "a|b" becomes "^a|b$" (terms starting with a or
// ending with b).
std::string regexp_query_expression(std::string_view pattern);

// Compiles regexp_query_expression(pattern); a pattern that does not compile is the error
// "invalid regexp pattern: {RE2's message}".
[[nodiscard]] Result<std::unique_ptr<const re2::RE2>> compile_regexp_query(
    std::string_view pattern);

}  // namespace kesa
