#include "kesa/segment/term_table.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace kesa {
namespace {

// Feeds `terms` to a TermTable and to a naive map, and checks that both give every term the
// same index (dense, in order of first appearance) and that the table returns each term's bytes.
void expect_matches_reference(const std::vector<std::string>& terms) {
  TermTable table;
  std::unordered_map<std::string, uint32_t> reference;
  std::vector<std::string> by_index;
  for (const std::string& term : terms) {
    auto [it, added] = reference.emplace(term, static_cast<uint32_t>(by_index.size()));
    if (added) by_index.push_back(term);
    ASSERT_EQ(table.find_or_add(term), it->second) << "term of " << term.size() << " bytes";
  }
  ASSERT_EQ(table.size(), by_index.size());
  for (uint32_t i = 0; i < by_index.size(); ++i) EXPECT_EQ(table.term(i), by_index[i]);
}

TEST(TermTable, NearlyEqualTermsStayDistinct) {
  using namespace std::string_literals;
  // Empty, prefixes of each other, differing only in the last byte, embedded and trailing NULs,
  // and a term far longer than any slot; each list is given twice to check lookups after adds.
  std::vector<std::string> terms = {"",     "a",          "ab",   "abc", "abd", "abc\xff",
                                    "a\0"s, "a\0\0"s,     "\0"s,  "b",   "ba",  "ab",
                                    "",     std::string(70000, 'x'), std::string(69999, 'x') + "y"};
  const std::vector<std::string> once = terms;
  terms.insert(terms.end(), once.begin(), once.end());
  expect_matches_reference(terms);
}

TEST(TermTable, GrowsThroughManyTermsAndRepeats) {
  // Enough distinct terms to double the slots many times, interleaved with repeats of earlier
  // terms so lookups run on every table size; terms share long prefixes and differ at the end.
  std::vector<std::string> terms;
  for (uint32_t i = 0; i < 200000; ++i) {
    terms.push_back("term-with-a-common-prefix-" + std::to_string(i));
    if (i % 3 == 0) terms.push_back("term-with-a-common-prefix-" + std::to_string(i / 2));
    if (i % 7 == 0) terms.push_back(std::string(1, static_cast<char>(i % 256)));
  }
  expect_matches_reference(terms);
}

}  // namespace
}  // namespace kesa
