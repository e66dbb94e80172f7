/*
 * Implements UTF-8 decoding and encoding, the character property tests, lowercasing and
 * white-space trimming. ASCII is handled inline, and everything else goes to ICU's property tables
 * and case mapping. The counting, testing and trimming helpers all walk the text with next_char.
 */
#include "kesa/analysis/unicode.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace kesa {

char32_t next_char(std::string_view text, size_t& pos) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  // Bytes below 0x80 are complete characters and decode without ICU.
  if (s[pos] < 0x80) return s[pos++];
  // ICU's macros take int32_t indexes; longer inputs are decoded over a window of the text.
  if (text.size() > static_cast<size_t>(INT32_MAX)) {
    // A UTF-8 character spans at most 4 bytes, so decoding over a short window that fits int32_t
    // gives the same character, and `local` is its length.
    std::string_view window = text.substr(pos, 4);
    size_t local = 0;
    char32_t c = next_char(window, local);
    pos += local;
    return c;
  }
  auto i = static_cast<int32_t>(pos);
  UChar32 c;
  // U8_NEXT advances i past the sequence and sets c negative when the sequence is ill-formed,
  // which is reported as U+FFFD.
  U8_NEXT(s, i, length, c);
  pos = static_cast<size_t>(i);
  return c < 0 ? kReplacementChar : static_cast<char32_t>(c);
}

// The encoding length is chosen by thresholds. For U+00E9 the two-byte branch gives 0xC3 0xA9.
void append_utf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

size_t char_count(std::string_view text) {
  size_t count = 0;
  // Counts next_char calls, so each ill-formed sequence counts as one character.
  for (size_t pos = 0; pos < text.size(); ++count) next_char(text, pos);
  return count;
}

bool is_alphabetic(char32_t c) {
  // OR-ing 0x20 maps ASCII uppercase onto lowercase, so one range test covers both cases ('A' 0x41
  // becomes 'a' 0x61). '@' (0x40) becomes '`' (0x60), which falls outside the range.
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  const int32_t mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  return (mask & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

bool is_white_space(char32_t c) {
  // ASCII white space is the space and the tab-through-carriage-return controls 0x09 to 0x0D.
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool has_alphanumeric(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    if (is_alphanumeric(next_char(text, pos))) return true;
  }
  return false;
}

void append_lowercase(std::string_view text, std::string& out) {
  // A single byte at 0x80 or above sends the whole text through ICU; pure ASCII takes a byte-wise
  // A-Z mapping.
  bool ascii = true;
  for (char ch : text) {
    if (static_cast<unsigned char>(ch) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    for (char ch : text) out.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch);
    return;
  }
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  // The empty locale selects root case mapping, and the sink appends the result to `out`.
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())),
                            sink, nullptr, status);
  // On an ICU failure the original text is appended as is.
  if (U_FAILURE(status)) out.append(text);
}

void lowercase_in_place(std::string& text) {
  for (char ch : text) {
    if (static_cast<unsigned char>(ch) >= 0x80) {
      std::string lowered;
      lowered.reserve(text.size());
      append_lowercase(text, lowered);
      text.swap(lowered);
      return;
    }
  }
  for (char& ch : text) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
  }
}

std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t next = begin;
    if (!is_white_space(next_char(text, next))) break;
    begin = next;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
           end - start < 4) {
      --start;
    }
    size_t probe = start;
    char32_t c = next_char(text, probe);
    // If decoding from the found lead byte does not end exactly at `end`, the tail is ill-formed
    // and trimming stops there.
    if (probe != end || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace kesa
