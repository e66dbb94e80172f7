#include "kesa/analysis/regex.h"

#include <unicode/uniset.h>

#include <cstdio>

namespace kesa {

namespace {

// A class written as ranges for use inside a bracket expression, and its complement.
struct ClassRanges {
  std::string positive;
  std::string negative;
};

std::string ranges_of(const icu::UnicodeSet& set) {
  std::string out;
  char buffer[40];
  for (int32_t i = 0; i < set.getRangeCount(); ++i) {
    const UChar32 start = set.getRangeStart(i);
    const UChar32 end = set.getRangeEnd(i);
    if (start == end) {
      std::snprintf(buffer, sizeof buffer, "\\x{%X}", static_cast<unsigned>(start));
    } else {
      std::snprintf(buffer, sizeof buffer, "\\x{%X}-\\x{%X}", static_cast<unsigned>(start),
                    static_cast<unsigned>(end));
    }
    out += buffer;
  }
  return out;
}

ClassRanges make_class(const char16_t* set_pattern) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeSet set(icu::UnicodeString(set_pattern), status);
  ClassRanges ranges;
  if (U_FAILURE(status)) return ranges;
  ranges.positive = ranges_of(set);
  set.complement();
  set.remove(0xD800, 0xDFFF);  // surrogates are not characters of UTF-8 text
  ranges.negative = ranges_of(set);
  return ranges;
}

const ClassRanges& word_class() {
  static const ClassRanges ranges =
      make_class(u"[[:Alphabetic:][:M:][:Nd:][:Pc:][:Join_Control:]]");
  return ranges;
}

const ClassRanges& space_class() {
  static const ClassRanges ranges = make_class(u"[:White_Space:]");
  return ranges;
}

// Appends the escape \<letter> found at the current position; `in_class` tells whether it
// stands inside a bracket expression, where only bare ranges may be written.
bool append_class(char letter, bool in_class, std::string& out) {
  const ClassRanges* ranges = nullptr;
  bool negated = false;
  switch (letter) {
    case 'w': ranges = &word_class(); break;
    case 'W': ranges = &word_class(); negated = true; break;
    case 's': ranges = &space_class(); break;
    case 'S': ranges = &space_class(); negated = true; break;
    case 'd': out += "\\p{Nd}"; return true;
    case 'D': out += "\\P{Nd}"; return true;
    default: return false;
  }
  if (in_class) {
    out += negated ? ranges->negative : ranges->positive;
  } else {
    out += negated ? "[^" : "[";
    out += ranges->positive;
    out += ']';
  }
  return true;
}

}  // namespace

std::string translate_perl_classes(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size());
  bool in_class = false;
  size_t i = 0;
  const size_t n = pattern.size();
  while (i < n) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < n) {
      const char next = pattern[i + 1];
      if (next == 'Q') {
        // A literal section runs to \E or the end of the pattern and is copied as it is.
        size_t end = pattern.find("\\E", i + 2);
        end = end == std::string_view::npos ? n : end + 2;
        out.append(pattern.substr(i, end - i));
        i = end;
        continue;
      }
      if ((next == 'p' || next == 'P') && i + 2 < n && pattern[i + 2] == '{') {
        size_t end = pattern.find('}', i + 3);
        end = end == std::string_view::npos ? n : end + 1;
        out.append(pattern.substr(i, end - i));
        i = end;
        continue;
      }
      if (!append_class(next, in_class, out)) {
        out += c;
        out += next;
      }
      i += 2;
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      out += c;
      ++i;
      if (i < n && pattern[i] == '^') out += pattern[i++];
      // A ']' right after the opening bracket is a literal member.
      if (i < n && pattern[i] == ']') out += pattern[i++];
      continue;
    }
    if (in_class && c == '[' && i + 1 < n && pattern[i + 1] == ':') {
      size_t end = pattern.find(":]", i + 2);
      if (end != std::string_view::npos) {
        out.append(pattern.substr(i, end + 2 - i));
        i = end + 2;
        continue;
      }
    }
    if (in_class && c == ']') in_class = false;
    out += c;
    ++i;
  }
  return out;
}

std::unique_ptr<const re2::RE2> compile_unicode_pattern(std::string_view pattern,
                                                        std::string& error) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  options.set_encoding(re2::RE2::Options::EncodingUTF8);
  // The expanded Unicode classes make larger programs than RE2's default budget allows for.
  options.set_max_mem(int64_t{64} << 20);
  const std::string translated = translate_perl_classes(pattern);
  auto re = std::make_unique<const re2::RE2>(translated, options);
  if (re->ok()) return re;
  // Report the error about the pattern as written, not about its expansion.
  re2::RE2 original(re2::StringPiece(pattern.data(), pattern.size()), options);
  error = original.ok() ? re->error() : original.error();
  return nullptr;
}

}  // namespace kesa
