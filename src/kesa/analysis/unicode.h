// Unicode helpers of the analysis chain over UTF-8 text: decoding, the character properties the
// tokenizers and filters test, and lowercase mapping. Stateless and thread-safe; the property
// tests are table lookups in ICU with an ASCII fast path.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kesa {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the character starting at byte `pos` (< text.size()) and advances `pos` past it. An
// ill-formed sequence reads as U+FFFD and advances by at least one byte.
char32_t next_char(std::string_view text, size_t& pos);

// Appends the UTF-8 encoding of `c` (a scalar value) to `out`.
void append_utf8(char32_t c, std::string& out);

// Number of characters (ill-formed sequences count as one each).
size_t char_count(std::string_view text);

bool is_alphabetic(char32_t c);   // Unicode Alphabetic
bool is_numeric(char32_t c);      // general category Nd, Nl or No
bool is_white_space(char32_t c);  // Unicode White_Space
inline bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }
// True when some character of `text` is alphabetic or numeric.
bool has_alphanumeric(std::string_view text);

// Appends the full Unicode lowercase mapping of `text` (root locale, so one character may map
// to several, and a final sigma takes its final form) to `out`.
void append_lowercase(std::string_view text, std::string& out);
// Replaces `text` by its lowercase mapping; all-ASCII text is mapped in place.
void lowercase_in_place(std::string& text);

// `text` without leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view text);

}  // namespace kesa
