// The eight tokenizers. Each is immutable after construction and keeps no state between calls,
// so one instance serves concurrent callers. Token texts are copies of the covered bytes (except
// path_hierarchy's replacement); offsets are byte offsets into the tokenized text; positions
// continue those already in the list, without gaps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "kesa/analysis/analyzer.h"

namespace re2 {
class RE2;
}

namespace kesa {

// Character classes of the n-gram tokenizers' "token_chars", combined as a bit set.
enum TokenCharClass : uint8_t {
  kTokenCharLetter = 1,       // Unicode Alphabetic
  kTokenCharDigit = 2,        // ASCII 0-9
  kTokenCharWhitespace = 4,   // Unicode White_Space
  kTokenCharPunctuation = 8,  // ASCII punctuation
  kTokenCharSymbol = 16,      // anything not alphanumeric, White_Space or ASCII punctuation
};

// True when `c` belongs to at least one class of `classes`.
bool in_token_chars(char32_t c, uint8_t classes);

std::unique_ptr<Tokenizer> make_standard_tokenizer();
std::unique_ptr<Tokenizer> make_whitespace_tokenizer();
std::unique_ptr<Tokenizer> make_letter_tokenizer();
std::unique_ptr<Tokenizer> make_keyword_tokenizer();
// `pattern` separates tokens; it must be compiled (see compile_unicode_pattern).
std::unique_ptr<Tokenizer> make_pattern_tokenizer(std::unique_ptr<const re2::RE2> pattern);
// `classes` 0 means the whole text is one chunk. Sizes of zero produce no (empty) grams.
std::unique_ptr<Tokenizer> make_ngram_tokenizer(uint64_t min_gram, uint64_t max_gram,
                                                uint8_t classes);
std::unique_ptr<Tokenizer> make_edge_ngram_tokenizer(uint64_t min_gram, uint64_t max_gram,
                                                     uint8_t classes);
std::unique_ptr<Tokenizer> make_path_hierarchy_tokenizer(char32_t separator,
                                                         char32_t replacement);

// The UAX #29 word boundaries of `text` as byte offsets, 0 and text.size() included (just {0}
// for an empty text). The standard tokenizer keeps the segments between them that hold an
// alphanumeric character. All-ASCII text is segmented without ICU unless `ascii_fast_path` is
// false (tests compare the two).
std::vector<size_t> word_boundaries(std::string_view text, bool ascii_fast_path = true);

}  // namespace kesa
