// The standard tokenizer's segmentation against Unicode's word boundary conformance file: every
// line of WordBreakTest.txt, boundaries compared as UTF-8 byte offsets.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kesa/analysis/tokenizer.h"
#include "kesa/analysis/unicode.h"

namespace kesa {
namespace {

constexpr const char* kWordBreakTest = "/usr/share/unicode/auxiliary/WordBreakTest.txt";

struct Case {
  int line = 0;
  std::string text;
  std::vector<size_t> boundaries;  // byte offsets, 0 and text.size() included
};

// Parses "÷ 0061 × 0062 ÷\t# comment": code points in hex, "÷" a boundary, "×" none.
bool parse_case(const std::string& raw, Case& out) {
  const std::string line = raw.substr(0, raw.find('#'));
  std::istringstream words(line);
  std::string word;
  bool any = false;
  while (words >> word) {
    any = true;
    if (word == "\xC3\xB7") {  // ÷
      out.boundaries.push_back(out.text.size());
    } else if (word != "\xC3\x97") {  // not ×: a code point
      append_utf8(static_cast<char32_t>(std::stoul(word, nullptr, 16)), out.text);
    }
  }
  return any;
}

TEST(WordBreakConformance, EveryLineOfTheUnicodeTestFile) {
  std::ifstream file(kWordBreakTest);
  ASSERT_TRUE(file.is_open()) << kWordBreakTest << " is missing (Debian package unicode-data)";
  std::string raw;
  int line_number = 0;
  int cases = 0;
  int failures = 0;
  while (std::getline(file, raw)) {
    ++line_number;
    Case c;
    c.line = line_number;
    if (!parse_case(raw, c)) continue;
    ++cases;
    for (bool ascii_fast_path : {true, false}) {
      if (word_boundaries(c.text, ascii_fast_path) != c.boundaries) {
        ++failures;
        ADD_FAILURE() << "line " << line_number << (ascii_fast_path ? "" : " (ICU only)") << ": "
                      << raw;
      }
    }
  }
  EXPECT_GT(cases, 1000);
  EXPECT_EQ(failures, 0) << "of " << cases << " cases";
}

// The direct segmentation of all-ASCII text against ICU with the same rules, over random strings
// drawn from characters of every ASCII word-break class.
TEST(WordBreakConformance, AsciiFastPathAgreesWithIcu) {
  const std::string alphabet = "aZ09 .:',;_\r\n\v\f\t\"-@";
  std::mt19937 random(29);
  for (int round = 0; round < 20000; ++round) {
    std::string text(random() % 12, ' ');
    for (char& c : text) c = alphabet[random() % alphabet.size()];
    ASSERT_EQ(word_boundaries(text, true), word_boundaries(text, false)) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace kesa
