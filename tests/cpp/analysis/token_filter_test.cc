// Token filters: which tokens each replaces, removes or adds, with their offsets and positions.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "analysis_test_util.h"
#include "kesa/analysis/token_filter.h"
#include "kesa/analysis/tokenizer.h"

namespace kesa {
namespace {

// Whitespace-separated words at consecutive positions (or the given ones), with offsets.
TokenList words(std::string_view text, std::vector<uint32_t> positions = {}) {
  // The whitespace tokenizer sets the text, offsets and consecutive positions. The loop then
  // overwrites only the first min(positions.size(), tokens.size()) positions, so extra positions
  // are ignored. Passing {0, 5, 9} to "a b c" gives tokens at positions 0, 5 and 9, which the
  // shingle case uses to create gaps.
  TokenList tokens;
  make_whitespace_tokenizer()->tokenize(text, tokens);
  for (size_t i = 0; i < positions.size() && i < tokens.size(); ++i) {
    tokens[i].position = positions[i];
  }
  return tokens;
}

// One row of the filter table. make is a factory, so each row gets a new filter. tokens is the
// expected describe() text: each token appears as text@position[start,end], tokens are joined by "
// | ", and "" means every token was removed.
struct FilterCase {
  const char* label;
  std::function<std::unique_ptr<TokenFilter>()> make;
  TokenList input;
  const char* tokens;
};

// Runs every filter row through the same loop. The helper lambdas below return factories instead
// of filters, so each FilterCase holds its own std::function.
TEST(TokenFilter, Rewrites) {
  const auto lowercase = [] { return make_lowercase_filter(); };
  const auto stop = [] { return make_stop_filter(default_english_stop_words()); };
  // The inner lambda captures the arguments by value. The factory stored in the table therefore
  // stays valid after this call returns.
  const auto fold = [](bool preserve) {
    return [=] { return make_ascii_folding_filter(preserve); };
  };
  const auto synonym = [](std::vector<std::string> rules, bool expand) {
    return [=] { return make_synonym_filter(build_synonym_map(rules, expand)); };
  };
  // lo and hi are the minimum and maximum shingle sizes, and unigrams keeps the single tokens. The
  // cases below also cover hi < lo, a size of 1 and UINT64_MAX.
  const auto shingle = [](uint64_t lo, uint64_t hi, bool unigrams) {
    return [=] { return make_shingle_filter(lo, hi, unigrams); };
  };
  const auto ngram = [](uint64_t lo, uint64_t hi) {
    return [=] { return make_ngram_filter(lo, hi); };
  };
  const auto edge = [](uint64_t lo, uint64_t hi, bool preserve) {
    return [=] { return make_edge_ngram_filter(lo, hi, preserve); };
  };
  // In the expected text, repeated positions mark tokens added alongside an original, and skipped
  // positions mark removed tokens. In "stop leaves gaps", quick@1 and fox@3 keep their positions
  // after the two "the" tokens are removed.
  const FilterCase cases[] = {
      {"lowercase full mapping", lowercase, words("HeLLo İstanbul ΟΔΟΣ ǅemal"),
       "hello@0[0,5] | i̇stanbul@1[6,15] | οδος@2[16,24] | ǆemal@3[25,31]"},
      {"stop leaves gaps", stop, words("the quick the fox"), "quick@1[4,9] | fox@3[14,17]"},
      {"stop is case-sensitive", stop, words("The a"), "The@0[0,3]"},
      {"stop all", stop, words("a an"), ""},
      {"asciifolding", fold(false), words("Crème Brûlée"), "Creme@0[0,6] | Brulee@1[7,15]"},
      {"asciifolding preserve_original", fold(true), words("Crème x Brûlée"),
       "Crème@0[0,6] | x@1[7,8] | Brûlée@2[9,17] | Creme@0[0,6] | Brulee@2[9,17]"},
      {"asciifolding fullwidth and ligatures", fold(false), words("ＡＢＣ Straße Œuvre Þorn ĳ"),
       "ABC@0[0,9] | Strasse@1[10,17] | OEuvre@2[18,24] | THorn@3[25,30] | ij@4[31,33]"},
      {"asciifolding leaves the rest", fold(true),
       words("×2 ÷ ſ e\xCC\x81 Ωmega ǅ"),
       "×2@0[0,3] | ÷@1[4,6] | ſ@2[7,9] | e\xCC\x81@3[10,13] | Ωmega@4[14,20] | ǅ@5[21,23]"},
      {"asciifolding table edges", fold(false), words("ÀÅĀąȘțƯưĸŉ"),
       "AAAaStUukn@0[0,20]"},
      {"synonym expand", synonym({"fast, quick"}, true), words("quick fast"),
       "quick@0[0,5] | fast@1[6,10] | fast@0[0,5] | quick@1[6,10]"},
      {"synonym contract", synonym({"fast, quick"}, false), words("quick fast"),
       "quick@0[0,5] | fast@1[6,10] | fast@0[0,5]"},
      {"synonym rules are lowercased", synonym({"TV, Television"}, true), words("TV tv"),
       "TV@0[0,2] | tv@1[3,5] | television@1[3,5]"},
      {"synonym explicit and comments",
       synonym({"# a, b", "  ", "usa, u s a => america, united states", "usa => us"}, true),
       words("usa"), "usa@0[0,3] | america@0[0,3] | united states@0[0,3] | us@0[0,3]"},
      {"synonym single term group", synonym({"solo", "x,,y"}, false), words("solo y"),
       "solo@0[0,4] | y@1[5,6] | x@1[5,6]"},
      {"shingle defaults", shingle(2, 2, true), words("a b c"),
       "a@0[0,1] | a b@0[0,3] | b@1[2,3] | b c@1[2,5] | c@2[4,5]"},
      {"shingle ignores gaps", shingle(2, 3, false), words("a b c", {0, 5, 9}),
       "a b@0[0,3] | a b c@0[0,5] | b c@5[2,5]"},
      {"shingle max below min", shingle(3, 2, true), words("a b c"),
       "a@0[0,1] | b@1[2,3] | c@2[4,5]"},
      {"shingle max below min without unigrams", shingle(3, 2, false), words("a b"), ""},
      {"shingle size one", shingle(1, 2, true), words("a b"),
       "a@0[0,1] | a@0[0,1] | a b@0[0,3] | b@1[2,3] | b@1[2,3]"},
      {"shingle huge max", shingle(2, UINT64_MAX, false), words("a b"), "a b@0[0,3]"},
      {"ngram", ngram(2, 3), words("x abcd"),
       "ab@1[2,6] | bc@1[2,6] | cd@1[2,6] | abc@1[2,6] | bcd@1[2,6]"},
      {"ngram multibyte", ngram(1, 1), words("éü"), "é@0[0,4] | ü@0[0,4]"},
      {"ngram max below min", ngram(3, 2), words("abcd"), ""},
      {"edge_ngram preserve_original", edge(1, 2, true), words("hello a"),
       "h@0[0,5] | he@0[0,5] | hello@0[0,5] | a@1[6,7]"},
      {"edge_ngram below min kept when preserving", edge(3, 4, true), words("ab"), "ab@0[0,2]"},
      {"edge_ngram drops short tokens", edge(3, 4, false), words("ab abcde"),
       "abc@1[3,8] | abcd@1[3,8]"},
  };
  for (const FilterCase& c : cases) {
    // The input is copied because apply() rewrites the list in place and the table is const.
    TokenList tokens = c.input;
    c.make()->apply(tokens);
    // The label names the failing row, because every row shares this single assertion.
    EXPECT_EQ(describe(tokens), c.tokens) << c.label;
  }
}

// Checks ascii_fold for each code point of the listed ranges. A "-" in a row means the code point
// maps to the empty string. Each row must hold exactly one word per code point from first to last
// inclusive.
TEST(AsciiFolding, EveryCharacterOfTheTable) {
  // (first, last, fold of each) ranges covering the whole table.
  struct Range {
    char32_t first;
    char32_t last;
    const char* folds;  // one fold per character, separated by spaces; "-" = unchanged
  } ranges[] = {
      {0xC0, 0xDF, "A A A A A A AE C E E E E I I I I D N O O O O O - O U U U U Y TH ss"},
      {0xE0, 0xFF, "a a a a a a ae c e e e e i i i i d n o o o o o - o u u u u y th y"},
      {0x100, 0x13F, "A a A a A a C c C c C c C c D d D d E e E e E e E e E e G g G g G g G g "
                     "H h H h I i I i I i I i I i IJ ij J j K k k L l L l L l L"},
      {0x140, 0x17F, "l L l N n N n N n n N n O o O o O o OE oe R r R r R r S s S s S s S s "
                     "T t T t T t U u U u U u U u U u U u W w Y y Y Z z Z z Z z -"},
      {0x1A0, 0x1A3, "O o O o"},
      {0x1AF, 0x1B0, "U u"},
      {0x217, 0x21C, "- S s T t -"},
      {0xFF20, 0xFF22, "- A B"},
      {0xFF3A, 0xFF3B, "Z -"},
      {0xFF40, 0xFF42, "- a b"},
      {0xFF5A, 0xFF5B, "z -"},
  };
  for (const Range& range : ranges) {
    std::istringstream folds(range.folds);
    // Both ends of the range are inclusive. The last value is far below the maximum of char32_t,
    // so ++c cannot wrap.
    for (char32_t c = range.first; c <= range.last; ++c) {
      std::string expected;
      // If a row has too few words, the test stops here instead of comparing against a stale word.
      ASSERT_TRUE(folds >> expected) << std::hex << static_cast<uint32_t>(c);
      if (expected == "-") expected.clear();
      EXPECT_EQ(ascii_fold(c), expected) << "U+" << std::hex << static_cast<uint32_t>(c);
    }
    std::string extra;
    // A word left over after the last code point means the row is longer than its range.
    EXPECT_FALSE(folds >> extra)
        << "table row starting U+" << std::hex << static_cast<uint32_t>(range.first);
  }
  // Code points outside the rows, and those marked "-" inside them, must all fold to the empty
  // string. The list includes NUL, ASCII 0x41, 0xD7 and 0xF7 (both "-" in their rows), 0x17F (the
  // row's last entry), and 0x180 and 0x19F, which lie between the 0x17F row and the 0x1A0 row.
  for (uint32_t c : {0x00u, 0x41u, 0xD7u, 0xF7u, 0x17Fu, 0x180u, 0x19Fu, 0x300u, 0x391u}) {
    EXPECT_EQ(ascii_fold(c), "") << "U+" << std::hex << static_cast<uint32_t>(c);
  }
}

// Stems of a sample of words per language, computed by an independent Snowball implementation
// (the Python package snowballstemmer, see make_stemmer_samples.py).
TEST(Stemmer, AgreesWithTheSnowballReference) {
  // The path is the KESA_ANALYSIS_TEST_DATA string joined with the file name by literal
  // concatenation.
  std::ifstream file(KESA_ANALYSIS_TEST_DATA "/stemmer_samples.tsv");
  ASSERT_TRUE(file.is_open());
  std::string line;
  std::set<std::string> languages;
  int rows = 0;
  while (std::getline(file, line)) {
    // Blank lines and lines starting with '#' are skipped and do not count as rows.
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string language, word, stem;
    // Each row needs at least three tab-separated fields: language, word and stem. Any further
    // fields are not read.
    ASSERT_TRUE(std::getline(fields, language, '\t') && std::getline(fields, word, '\t') &&
                std::getline(fields, stem, '\t'))
        << line;
    // A new filter is built for each row. A null result for the row's language fails the test
    // before the filter is used.
    auto filter = make_stemmer_filter(language);
    ASSERT_NE(filter, nullptr) << language;
    // A single token covers the whole word, at offsets 0 to word.size() and position 0.
    TokenList tokens{Token{word, 0, word.size(), 0}};
    filter->apply(tokens);
    EXPECT_EQ(tokens[0].text, stem) << language << " " << word;
    languages.insert(language);
    ++rows;
  }
  // At least 17 × 5 = 85 rows must be read.
  EXPECT_GE(rows, 17 * 5);
  // Together, these two checks require the file to cover exactly as many languages as
  // stemmer_languages() reports, and that count to be 17.
  EXPECT_EQ(languages.size(), stemmer_languages().size());
  EXPECT_EQ(stemmer_languages().size(), 17u);
}

}  // namespace
}  // namespace kesa
