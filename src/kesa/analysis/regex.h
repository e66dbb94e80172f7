// Regular expressions of the pattern tokenizer and the pattern_replace filter, compiled by RE2
// (linear-time matching; one compiled RE2 may be used by many threads at once).
// RE2's Perl classes are ASCII-only, so \w \W \d \D \s \S are rewritten to their Unicode forms
// before compiling: \w is Alphabetic, marks, decimal digits, connector punctuation and
// Join_Control; \d is Nd; \s is White_Space. RE2 has no Unicode form of \b and \B (they would
// need look-around), so those two stay ASCII word boundaries.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "kesa/analysis/unicode.h"

namespace kesa {

// `pattern` with the Perl classes replaced by explicit Unicode classes, inside and outside
// bracket expressions; \Q...\E literals and escaped characters are left alone.
std::string translate_perl_classes(std::string_view pattern);

// Compiles `pattern` with Unicode semantics; on failure returns nullptr and sets `error` to
// RE2's message about the pattern as the user wrote it.
std::unique_ptr<const re2::RE2> compile_unicode_pattern(std::string_view pattern,
                                                        std::string& error);

// Calls on_match(start, end) with the byte range of every successive match of `pattern` in
// `text`, left to right. After an empty match the search resumes one character further on, so
// the text between matches is what lies from one match's end to the next match's start.
template <typename OnMatch>
void for_each_match(const re2::RE2& pattern, std::string_view text, OnMatch&& on_match) {
  const re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  size_t search = 0;
  while (search <= text.size() &&
         pattern.Match(input, search, text.size(), re2::RE2::UNANCHORED, &match, 1)) {
    const size_t start = static_cast<size_t>(match.data() - text.data());
    const size_t end = start + match.size();
    on_match(start, end);
    if (end > start) {
      search = end;
    } else {
      if (end >= text.size()) break;
      search = end;
      next_char(text, search);
    }
  }
}

}  // namespace kesa
