// Character filters: rewritten text and the offset corrections each reports.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kesa/analysis/char_filter.h"
#include "kesa/analysis/regex.h"

namespace kesa {
namespace {

// Renders corrections as "(offset,delta)" separated by spaces, so an empty list gives "" and each
// case can state its expected list as one string.
std::string describe(const OffsetCorrections& corrections) {
  std::string out;
  for (const auto& c : corrections) {
    if (!out.empty()) out += ' ';
    out += "(" + std::to_string(c.offset) + "," + std::to_string(c.delta) + ")";
  }
  return out;
}

// Compiles the pattern with the Unicode-aware compiler; a compile failure fails the running test
// and prints the engine's error text.
std::unique_ptr<CharFilter> pattern_replace(const char* pattern, const char* replacement) {
  std::string error;
  auto re = compile_unicode_pattern(pattern, error);
  EXPECT_NE(re, nullptr) << error;
  return make_pattern_replace_char_filter(std::move(re), replacement);
}

// Goes through parse_mapping_rules, so each mapping case also tests how rule strings are trimmed,
// split and ordered.
std::unique_ptr<CharFilter> mapping(const std::vector<std::string>& rules) {
  return make_mapping_char_filter(parse_mapping_rules(rules));
}

struct RewriteCase {
  const char* label;
  // A factory rather than a filter, so every case gets a fresh instance.
  std::function<std::unique_ptr<CharFilter>()> make;
  std::string input;
  std::string output;
  // Expected corrections in describe form: from each output offset on, adding delta gives the
  // source offset, e.g. "a <b>bc</b>" gives (2,3) for the removed "<b>" and (4,7) once "</b>" adds
  // four more bytes.
  const char* corrections;
};

TEST(CharFilter, Rewrites) {
  const auto html = [] { return make_html_strip_char_filter(); };
  const RewriteCase cases[] = {
      {"tags", html, "a <b>bc</b>", "a bc", "(2,3) (4,7)"},
      {"entities", html, "1 &lt; 2 &amp;&amp; 3", "1 < 2 && 3", "(3,3) (7,7) (8,11)"},
      {"bare ampersand", html, "AT&T", "AT&T", ""},
      {"numeric references", html, "&#x41;&#66;", "AB", "(1,5) (2,9)"},
      {"surrogate reference kept", html, "&#xD800;", "&#xD800;", ""},
      {"above U+10FFFF kept", html, "&#x110000;", "&#x110000;", ""},
      {"plus sign and hex case", html, "&#+65;&#x+4a;&#xfF;", "AJ\xC3\xBF", "(1,5) (2,11) (4,15)"},
      {"capital X is no reference", html, "&#X41;", "&#X41;", ""},
      {"seven hex digits", html, "&#x0000041;", "A", "(1,10)"},
      {"unknown name", html, "&copy; &;", "&copy; &;", ""},
      {"semicolon too far", html, "&#0000000065;", "&#0000000065;", ""},
      {"semicolon at limit", html, "&#00000065;", "A", "(1,10)"},
      {"nbsp", html, "&nbsp;", "\xC2\xA0", "(2,4)"},
      {"entity inside a failed candidate", html, "&a&lt;", "&a<", "(3,3)"},
      {"unclosed tag", html, "text<unclosed", "text", "(4,9)"},
      {"script content kept", html, "<script>x<1</script>y", "xy", "(0,8) (1,19)"},
      {"mapping longest first", [] { return mapping({"a => b", "aa => c"}); }, "aaa", "cb",
       "(1,1) (2,1)"},
      {"mapping rule lacking arrow", [] { return mapping({"a b", " x=>y "}); }, "xax", "yay",
       "(1,0) (3,0)"},
      {"mapping empty source skipped", [] { return mapping({" => z", "b=>"}); }, "abc", "ac",
       "(1,1)"},
      {"mapping to longer", [] { return mapping({"&=>and"}); }, "a&b", "aandb", "(4,-2)"},
      {"pattern_replace", [] { return pattern_replace("[0-9]+", "#"); }, "a1b22", "a#b#",
       "(2,0) (4,1)"},
      {"pattern_replace literal replacement",
       [] { return pattern_replace("(b+)", "$1\\1"); }, "abbc", "a$1\\1c", "(5,-2)"},
      {"pattern_replace empty matches", [] { return pattern_replace("x*", "-"); }, "ab",
       "-a-b-", "(1,-1) (3,-2) (5,-3)"},
      {"pattern_replace unicode class", [] { return pattern_replace("\\s+", " "); },
       "a\xE3\x80\x80\xC2\xA0" "b", "a b", "(2,4)"},
  };
  for (const RewriteCase& c : cases) {
    // Starts non-empty so a filter that appends to out instead of replacing it fails the
    // comparison.
    std::string out = "stale";
    OffsetCorrections corrections;
    c.make()->rewrite(c.input, out, corrections);
    EXPECT_EQ(out, c.output) << c.label;
    EXPECT_EQ(describe(corrections), c.corrections) << c.label;
  }
}

TEST(MappingRules, ParsedTrimmedAndOrderedBySourceLength) {
  // Rules without "=>" or with an empty source are dropped, only the first "=>" splits ("f => g"
  // stays whole), trimming also strips the U+00A0 bytes around x, and longer sources come first
  // while equal lengths keep input order (a before x).
  const auto rules = parse_mapping_rules({"a => b", "ccc=>d", "no arrow", "ee => f => g",
                                          " => empty", "\xC2\xA0x\xC2\xA0=>y"});
  std::vector<std::pair<std::string, std::string>> expected = {
      {"ccc", "d"}, {"ee", "f => g"}, {"a", "b"}, {"x", "y"}};
  EXPECT_EQ(rules, expected);
}

}  // namespace
}  // namespace kesa
