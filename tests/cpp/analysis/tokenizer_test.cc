// Tokenizers: how each cuts text, and the offsets and positions of its tokens.
#include <gtest/gtest.h>

#include <functional>

#include "analysis_test_util.h"
#include "kesa/analysis/regex.h"
#include "kesa/analysis/tokenizer.h"

namespace kesa {
namespace {

// If the pattern fails to compile, the compiler's error text is attached to the failed
// expectation.
std::unique_ptr<Tokenizer> pattern_tokenizer(const char* pattern) {
  std::string error;
  auto re = compile_unicode_pattern(pattern, error);
  EXPECT_NE(re, nullptr) << error;
  return make_pattern_tokenizer(std::move(re));
}

// One tokenizer row: a factory, the input text, and the expected describe() output, with ""
// meaning no tokens.
struct TokenizeCase {
  const char* label;
  std::function<std::unique_ptr<Tokenizer>()> make;
  const char* text;
  const char* tokens;
};

TEST(Tokenizer, Cuts) {
  const auto standard = [] { return make_standard_tokenizer(); };
  const auto whitespace = [] { return make_whitespace_tokenizer(); };
  const auto letter = [] { return make_letter_tokenizer(); };
  const auto keyword = [] { return make_keyword_tokenizer(); };
  const auto pattern = [] { return pattern_tokenizer("\\W+"); };
  // classes is a mask of kTokenChar flags. The "ngram defaults" row shows that 0 keeps every
  // character, spaces included.
  const auto ngram = [](uint64_t lo, uint64_t hi, uint8_t classes) {
    return [=] { return make_ngram_tokenizer(lo, hi, classes); };
  };
  const auto edge = [](uint64_t lo, uint64_t hi, uint8_t classes) {
    return [=] { return make_edge_ngram_tokenizer(lo, hi, classes); };
  };
  // d is the separator found in the text and r is the character written in its place.
  // "path_hierarchy replacement" turns "/usr" into "-usr" while keeping the byte offsets [0,4].
  const auto path = [](char32_t d, char32_t r) {
    return [=] { return make_path_hierarchy_tokenizer(d, r); };
  };
  const TokenizeCase cases[] = {
      {"standard", standard, "Hello, World! 42",
       "Hello@0[0,5] | World@1[7,12] | 42@2[14,16]"},
      {"standard punctuation only", standard, " ,.!? -- ", ""},
      {"standard keeps words whole", standard, "can't e.g. 3.14 foo_bar U.S.A",
       "can't@0[0,5] | e.g@1[6,9] | 3.14@2[11,15] | foo_bar@3[16,23] | U.S.A@4[24,29]"},
      // Plain UAX #29: no dictionary segmentation. Han and Hiragana characters stand alone,
      // Katakana and Hangul syllables join, Thai letters without marks stand alone.
      {"standard ideographs", standard, "東京タワーです",
       "東@0[0,3] | 京@1[3,6] | タワー@2[6,15] | で@3[15,18] | す@4[18,21]"},
      {"standard hangul", standard, "한국어 텍스트", "한국어@0[0,9] | 텍스트@1[10,19]"},
      {"standard thai", standard, "ภาษา", "ภ@0[0,3] | า@1[3,6] | ษ@2[6,9] | า@3[9,12]"},
      {"standard combining marks", standard, "cafe\xCC\x81 na\xC3\xAFve",
       "cafe\xCC\x81@0[0,6] | na\xC3\xAFve@1[7,13]"},
      {"standard emoji is not alphanumeric", standard, "hi \xF0\x9F\x98\x80 there",
       "hi@0[0,2] | there@1[8,13]"},
      {"standard colon joins letters", standard, "a:b", "a:b@0[0,3]"},
      {"standard invalid utf-8", standard, "ab\xFF" "cd", "ab@0[0,2] | cd@1[3,5]"},
      {"whitespace", whitespace, "  a\tb", "a@0[2,3] | b@1[4,5]"},
      {"whitespace unicode spaces", whitespace, "a\xC2\xA0" "b\xE3\x80\x80" "c",
       "a@0[0,1] | b@1[3,4] | c@2[7,8]"},
      {"letter", letter, "don't", "don@0[0,3] | t@1[4,5]"},
      {"letter drops digits", letter, "abc123déf", "abc@0[0,3] | déf@1[6,10]"},
      {"keyword", keyword, "Hello World", "Hello World@0[0,11]"},
      {"keyword empty", keyword, "", ""},
      {"pattern default", pattern, "foo--bar", "foo@0[0,3] | bar@1[5,8]"},
      {"pattern leading match", pattern, "--foo", "foo@0[2,5]"},
      {"pattern unicode word chars", pattern, "naïve·café 東京",
       "naïve@0[0,6] | café@1[8,13] | 東京@2[14,20]"},
      {"pattern empty matches", [] { return pattern_tokenizer("x*"); }, "abc",
       "a@0[0,1] | b@1[1,2] | c@2[2,3]"},
      {"pattern empty matches multibyte", [] { return pattern_tokenizer(""); }, "éa",
       "é@0[0,2] | a@1[2,3]"},
      {"pattern unicode digits", [] { return pattern_tokenizer("\\d"); }, "a٣b",
       "a@0[0,1] | b@1[3,4]"},
      {"ngram defaults", ngram(1, 2, 0), "ab c",
       "a@0[0,1] | b@1[1,2] |  @2[2,3] | c@3[3,4] | ab@4[0,2] | b @5[1,3] |  c@6[2,4]"},
      {"ngram letters", ngram(1, 2, kTokenCharLetter), "ab c",
       "a@0[0,1] | b@1[1,2] | ab@2[0,2] | c@3[3,4]"},
      {"ngram multibyte", ngram(2, 2, kTokenCharLetter), "äöü",
       "äö@0[0,4] | öü@1[2,6]"},
      {"ngram digits are ascii only", ngram(1, 1, kTokenCharDigit), "1٣2",
       "1@0[0,1] | 2@1[3,4]"},
      {"ngram punctuation and symbols", ngram(1, 1, kTokenCharPunctuation | kTokenCharSymbol),
       "a-b€c d", "-@0[1,2] | €@1[3,6]"},
      {"ngram huge max_gram", ngram(3, UINT64_MAX, 0), "abcd",
       "abc@0[0,3] | bcd@1[1,4] | abcd@2[0,4]"},
      {"ngram zero min_gram", ngram(0, 1, 0), "ab", "a@0[0,1] | b@1[1,2]"},
      {"edge_ngram too short", edge(2, 3, 0), "a", ""},
      {"edge_ngram chunks", edge(1, 3, kTokenCharLetter | kTokenCharDigit), "hello 42",
       "h@0[0,1] | he@1[0,2] | hel@2[0,3] | 4@3[6,7] | 42@4[6,8]"},
      {"path_hierarchy", path(U'/', U'/'), "/usr/local/bin",
       "/usr@0[0,4] | /usr/local@1[0,10] | /usr/local/bin@2[0,14]"},
      {"path_hierarchy replacement", path(U'/', U'-'), "/usr/local/bin",
       "-usr@0[0,4] | -usr-local@1[0,10] | -usr-local-bin@2[0,14]"},
      {"path_hierarchy doubled separator", path(U'/', U'/'), "a//b",
       "a@0[0,1] | a/@1[0,2] | a//b@2[0,4]"},
      {"path_hierarchy no separator", path(U'/', U'-'), "abc", "abc@0[0,3]"},
      {"path_hierarchy multibyte replacement", path(U'/', U'→'), "a/b/",
       "a@0[0,1] | a→b@1[0,3] | a→b→@2[0,4]"},
      {"path_hierarchy empty", path(U'/', U'/'), "", ""},
  };
  // Each row gets a new tokenizer and an empty list, so positions start at 0.
  for (const TokenizeCase& c : cases) {
    auto tokenizer = c.make();
    TokenList tokens;
    tokenizer->tokenize(c.text, tokens);
    EXPECT_EQ(describe(tokens), c.tokens) << c.label;
  }
}

// 100000 'a' bytes, then a space, then "b". The first token must be the whole run, and "b" must
// start at byte 100000 + 1 = 100001.
TEST(Tokenizer, StandardHasNoMaximumTokenLength) {
  const std::string word(100000, 'a');
  TokenList tokens;
  make_standard_tokenizer()->tokenize(word + " b", tokens);
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0].text, word);
  EXPECT_EQ(tokens[1].start_offset, 100001u);
}

// A tokenizer continues the positions of tokens already in the list.
TEST(Tokenizer, PositionsContinueTheList) {
  // The loop binds each element of the initializer list by reference, because the unique_ptr
  // elements cannot be copied.
  for (auto& tokenizer : {make_standard_tokenizer(), make_whitespace_tokenizer()}) {
    // A token already sits at position 6. The new tokens take positions 7 and 8, while their
    // offsets are measured from the start of the new text, so they start at 0 again.
    TokenList tokens{Token{"x", 0, 1, 6}};
    tokenizer->tokenize("a b", tokens);
    EXPECT_EQ(describe(tokens), "x@6[0,1] | a@7[0,1] | b@8[2,3]");
  }
}

// Each character is checked against all five classes. member_of lists the classes it belongs to,
// and 0 means none of them.
TEST(TokenChars, Classes) {
  struct Case {
    char32_t c;
    uint8_t member_of;
  } cases[] = {
      {U'a', kTokenCharLetter},       {U'é', kTokenCharLetter},
      {U'7', kTokenCharDigit},        {U'٣', 0},  // Arabic-Indic digit: numeric, so no symbol
      {U' ', kTokenCharWhitespace},   {0x3000, kTokenCharWhitespace},
      {U'!', kTokenCharPunctuation},  {U'~', kTokenCharPunctuation},
      {U'€', kTokenCharSymbol},       {U'¿', kTokenCharSymbol},
      {U'😀', kTokenCharSymbol},
  };
  for (const auto& c : cases) {
    for (uint8_t cls : {kTokenCharLetter, kTokenCharDigit, kTokenCharWhitespace,
                        kTokenCharPunctuation, kTokenCharSymbol}) {
      // Membership must hold exactly for the bits set in member_of, and for no other class.
      EXPECT_EQ(in_token_chars(c.c, cls), (c.member_of & cls) != 0)
          << "U+" << std::hex << static_cast<uint32_t>(c.c) << " class " << int(cls);
    }
  }
}

TEST(PerlClasses, TranslatedToUnicodeOutsideLiteralsAndEscapes) {
  // The first six checks show \d and \D becoming Unicode Nd classes in plain text, inside brackets
  // and after POSIX classes. A \w after an escaped backslash and one inside \Q…\E stay as written,
  // and \p{…} and \b pass through unchanged.
  EXPECT_EQ(translate_perl_classes("\\d+"), "\\p{Nd}+");
  EXPECT_EQ(translate_perl_classes("[\\D]"), "[\\P{Nd}]");
  EXPECT_EQ(translate_perl_classes("\\\\w"), "\\\\w");  // an escaped backslash, then w
  EXPECT_EQ(translate_perl_classes("\\Q\\w\\E\\d"), "\\Q\\w\\E\\p{Nd}");
  EXPECT_EQ(translate_perl_classes("\\p{Greek}\\b"), "\\p{Greek}\\b");
  EXPECT_EQ(translate_perl_classes("[[:alpha:]\\d]"), "[[:alpha:]\\p{Nd}]");

  // Each pattern is compiled with compile_unicode_pattern, and full_match is the expected
  // FullMatch result on the whole of text.
  struct Case {
    const char* pattern;
    const char* text;
    bool full_match;
  } cases[] = {
      {"\\w+", "naïve東京_٣", true},      {"\\w", "-", false},
      {"\\W", "·", true},                {"\\W", "é", false},
      {"[\\W]", "é", false},             {"[\\Wa]", "a", true},
      {"[^\\w]", "é", false},            {"\\s", "\xE3\x80\x80", true},
      {"\\S", "\xC2\xA0", false},        {"[\\s\\d]+", " 1\xC2\xA0٣", true},
      {"\\d", "٣", true},                {"\\D", "٣", false},
      {"[]\\w]+", "]a", true},           {"\\w+", "Ⓐ", true},  // Other_Alphabetic
  };
  for (const auto& c : cases) {
    std::string error;
    auto re = compile_unicode_pattern(c.pattern, error);
    ASSERT_NE(re, nullptr) << c.pattern << ": " << error;
    // FullMatch requires the pattern to cover all of text. A partial match, as with "\\w" on "-",
    // counts as false.
    EXPECT_EQ(re2::RE2::FullMatch(c.text, *re), c.full_match) << c.pattern << " on " << c.text;
  }
}

}  // namespace
}  // namespace kesa
