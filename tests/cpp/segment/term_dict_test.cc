/*
 * Checks the term dictionary's writer and reader. The writer takes terms in strictly increasing
 * unsigned byte order, each with a postings offset, and produces one byte buffer. The reader
 * opened over those bytes answers term_at by ordinal, and lower_bound and seek_term by bytes. The
 * tests pin the exact layout and compare sampled lookups in a large dictionary against
 * std::lower_bound. They also damage counts, offsets, lengths and term bytes to show that
 * corruption is reported as an error, either at open or at the access that meets it.
 */
#include "kesa/segment/term_dict.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace kesa {
namespace {

// Gives term i the postings offset 100 * i, so readers can check that each ordinal kept its own
// offset; the terms must already be sorted and unique or add fails the test.
Bytes build(const std::vector<std::string>& terms) {
  TermDictWriter writer;
  for (size_t i = 0; i < terms.size(); ++i) {
    EXPECT_TRUE(writer.add(terms[i], 100 * i).ok()) << terms[i];
  }
  auto bytes = writer.finish();
  EXPECT_TRUE(bytes.ok());
  return *bytes;
}

// Byte order: a prefix first, and bytes compared as unsigned (0xC3 after 'z').
const std::vector<std::string> kTerms = {"",  "a", "ab", "abc",
                                         "abd", "b", "z", "\xC3\xA9t\xC3\xA9"};

TEST(TermDict, ExactBytes) {
  const Bytes dict = build({"ab", "c"});
  // The layout traced here is a little-endian u32 term count, then per term a u16 length, the term
  // bytes and a u64 postings offset (2 + 2 + 8 = 12 bytes for "ab"), then one u32 offset per entry
  // counted from the end of the count, so "c" starts at 12.
  const Bytes expected = {2, 0, 0, 0,                                   // term_count
                          2, 0, 'a', 'b', 0, 0, 0, 0, 0, 0, 0, 0,       // "ab" at 0
                          1, 0, 'c', 100, 0, 0, 0, 0, 0, 0, 0,          // "c" at 100
                          0, 0, 0, 0, 12, 0, 0, 0};                     // entry offsets
  EXPECT_EQ(dict, expected);
}

TEST(TermDict, TermAtVisitsTermsInByteOrder) {
  const Bytes dict = build(kTerms);
  auto reader = TermDictReader::open(dict);
  ASSERT_TRUE(reader.ok());
  ASSERT_EQ(reader->term_count(), kTerms.size());
  for (uint32_t i = 0; i < kTerms.size(); ++i) {
    auto entry = reader->term_at(i);
    ASSERT_TRUE(entry.ok() && entry->has_value());
    EXPECT_EQ((*entry)->term, kTerms[i]);
    EXPECT_EQ((*entry)->postings_offset, 100u * i);
    EXPECT_EQ((*entry)->ordinal, i);
  }
  // One past the last ordinal is not an error: it returns ok with no entry.
  auto past = reader->term_at(static_cast<uint32_t>(kTerms.size()));
  ASSERT_TRUE(past.ok());
  EXPECT_FALSE(past->has_value());
}

TEST(TermDict, SeekAndLowerBound) {
  const Bytes dict = build(kTerms);
  auto reader = TermDictReader::open(dict);
  ASSERT_TRUE(reader.ok());
  struct Case {
    std::string probe;
    uint32_t lower_bound;
    bool present;
  };
  // lower_bound is the ordinal of the first term not less than the probe, and equals term_count
  // (8) when every term is smaller; seek_term finds a term only on an exact match, and then at
  // that same ordinal.
  const std::vector<Case> cases = {
      {"", 0, true},        {"a", 1, true},          {"aa", 2, false},  // between a and ab
      {"abc", 3, true},     {"abcd", 4, false},      {"abz", 5, false},
      {"b", 5, true},       {"c", 6, false},         {"z", 6, true},
      {"zz", 7, false},     {"\xC3\xA9t\xC3\xA9", 7, true},
      {"\xFF", 8, false},  // after every term
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.probe);
    auto at = reader->lower_bound(c.probe);
    ASSERT_TRUE(at.ok());
    EXPECT_EQ(*at, c.lower_bound);
    auto found = reader->seek_term(c.probe);
    ASSERT_TRUE(found.ok());
    ASSERT_EQ(found->has_value(), c.present);
    if (c.present) {
      EXPECT_EQ((*found)->ordinal, c.lower_bound);
    }
  }
  // Before every term: a dictionary without the empty term.
  const Bytes later = build({"m", "n"});
  auto reader2 = TermDictReader::open(later);
  ASSERT_TRUE(reader2.ok());
  // A probe smaller than every term has lower bound 0 and no exact match.
  auto before = reader2->seek_term("a");
  ASSERT_TRUE(before.ok());
  EXPECT_FALSE(before->has_value());
}

// Large dictionaries are searched through samples of every 16th term's first 8 bytes. Many
// terms sharing those 8 bytes, terms that are prefixes of others, zero bytes (a zero-padded
// key cannot tell "ab" from "ab\0") and bytes above 0x7F must all still find exactly what a
// plain binary search finds, for every term and for probes between and around them.
TEST(TermDict, SampledLookupsMatchAPlainSearch) {
  std::set<std::string> set;
  // These 3000 terms share the 8-byte prefix "python3-", so many samples have equal keys.
  for (int i = 0; i < 3000; ++i) set.insert("python3-" + std::to_string(i * 7));
  for (int i = 0; i < 600; ++i) {
    const std::string base = "w" + std::to_string(i);
    set.insert(base);
    // The term with a zero byte appended sorts right after base and has the same zero-padded key.
    set.insert(base + std::string(1, '\0'));
    set.insert(base + "\xC3\xA9");
  }
  // Runs of one letter, from 1 to 9 bytes long, are prefixes of each other.
  for (int i = 0; i < 40; ++i) set.insert(std::string(i % 9 + 1, static_cast<char>('a' + i % 3)));
  const std::vector<std::string> terms(set.begin(), set.end());
  // With fewer terms the reader would not sample, and the test would not reach the sampled path.
  ASSERT_GE(terms.size(), TermDictReader::kMinSampledTerms);
  const Bytes dict = build(terms);
  auto reader = TermDictReader::open(dict);
  ASSERT_TRUE(reader.ok());

  // The probes lie below, above and between the terms, and around each term: with a zero byte or
  // 0xFF appended, and with its last byte dropped.
  std::vector<std::string> probes = {"", "\xFF", "python3-", "python3.", "python3-9999999", "a",
                                     "b", "w", "x", std::string(1, '\0')};
  for (const std::string& term : terms) {
    probes.push_back(term);
    probes.push_back(term + std::string(1, '\0'));
    probes.push_back(term.substr(0, term.size() - 1));
    probes.push_back(term + "\xFF");
  }
  for (const std::string& probe : probes) {
    const auto expected = static_cast<uint32_t>(
        std::lower_bound(terms.begin(), terms.end(), probe) - terms.begin());
    auto at = reader->lower_bound(probe);
    ASSERT_TRUE(at.ok());
    ASSERT_EQ(*at, expected) << testing::PrintToString(probe);
    auto found = reader->seek_term(probe);
    ASSERT_TRUE(found.ok());
    const bool present = expected < terms.size() && terms[expected] == probe;
    ASSERT_EQ(found->has_value(), present) << testing::PrintToString(probe);
    if (present) {
      EXPECT_EQ((*found)->ordinal, expected);
    }
  }
}

// A corrupt sampled entry leaves the dictionary unsampled: lookups still answer or report the
// corruption, and never read outside the bytes.
TEST(TermDict, CorruptSampledEntryFallsBackToAPlainSearch) {
  std::vector<std::string> terms;
  for (int i = 0; i < 2000; ++i) terms.push_back("t" + std::to_string(100000 + i));
  Bytes dict = build(terms);
  // The entry offsets take the last 4 bytes per term, so entry 16, the first sampled term after
  // entry 0, is at offsets + 64.
  const size_t offsets = dict.size() - 4 * terms.size();
  store_le<uint32_t>(dict.data() + offsets + 4 * 16, 0xFFFFFF);  // entry 16: out of bounds
  auto reader = TermDictReader::open(dict);
  ASSERT_TRUE(reader.ok());
  for (const std::string& probe : {std::string("t101500"), std::string("t100016"),
                                   std::string("a"), std::string("u")}) {
    auto found = reader->seek_term(probe);
    if (found.ok()) {
      // Of the probes, only t101500 is a term; each lookup either gets that right or fails with
      // kIndexCorrupted.
      EXPECT_EQ(found->has_value(), probe == "t101500");
    } else {
      EXPECT_EQ(found.error().kind(), ErrorKind::kIndexCorrupted);
    }
  }
}

TEST(TermDict, WriterRefusesBadOrderAndOverlongTerms) {
  TermDictWriter writer;
  ASSERT_TRUE(writer.add("b", 0).ok());
  EXPECT_FALSE(writer.add("b", 0).ok()) << "duplicate";
  EXPECT_FALSE(writer.add("a", 0).ok()) << "out of order";
  EXPECT_FALSE(writer.add(std::string(kMaxTermBytes + 1, 'x'), 0).ok());
  EXPECT_TRUE(writer.add(std::string(kMaxTermBytes, 'x'), 0).ok());
  // Only the two accepted adds count; refused terms are not kept, so the last term stays "b" and
  // the longer all-'x' term is still in order.
  EXPECT_EQ(writer.term_count(), 2u);
}

TEST(TermDict, InvalidUtf8FailsTheTermAccess) {
  Bytes dict = build({"ok", "xy"});
  // Offset 4 skips the count, 12 skips the "ok" entry and 2 skips the length of "xy"; UTF-8 is
  // checked per term when it is read, so term 0 still reads.
  dict[4 + 12 + 2] = 0xFF;  // first byte of "xy"
  auto reader = TermDictReader::open(dict);
  ASSERT_TRUE(reader.ok());
  EXPECT_TRUE(reader->term_at(0).ok());
  auto bad = reader->term_at(1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "index corrupted: term dictionary contains invalid UTF-8");
}

TEST(TermDict, CorruptDictionaries) {
  for (size_t n = 0; n < 4; ++n) {
    // Fewer than 4 bytes cannot hold a count, and they open as an empty dictionary rather than
    // failing.
    auto reader = TermDictReader::open(Bytes(n, 7));
    ASSERT_TRUE(reader.ok());
    EXPECT_EQ(reader->term_count(), 0u) << "under 4 bytes: no terms";
  }
  Bytes huge_count = build({"a"});
  store_le<uint32_t>(huge_count.data(), 1000000);
  // A count of a million cannot fit in these few bytes, and open rejects it up front.
  EXPECT_FALSE(TermDictReader::open(huge_count).ok());

  Bytes bad_offset = build({"a", "b"});
  // Points the last entry offset far past the end; open still succeeds, because the offset is
  // checked only when term 1 is read.
  store_le<uint32_t>(bad_offset.data() + bad_offset.size() - 4, 60000);
  auto reader = TermDictReader::open(bad_offset);
  ASSERT_TRUE(reader.ok());
  EXPECT_EQ(reader->term_at(1).error().kind(), ErrorKind::kIndexCorrupted);

  Bytes long_length = build({"a", "b"});
  // The first term now claims 500 bytes, more than remain, so both reading it and a seek that must
  // compare against it fail.
  store_le<uint16_t>(long_length.data() + 4, 500);
  reader = TermDictReader::open(long_length);
  ASSERT_TRUE(reader.ok());
  EXPECT_FALSE(reader->term_at(0).ok());
  EXPECT_FALSE(reader->seek_term("a").ok());
}

}  // namespace
}  // namespace kesa
