/*
 * Tests the directory block codec and its layout check. encode_directory writes a 16-byte header
 * (high-water mark, then the entry and free-extent counts), 36 bytes per segment entry and 12 per
 * free extent, then a 4-byte blob length and the metadata blob. parse_directory reads this back,
 * and check_directory_layout checks that segments, free extents and the directory's own block
 * share no blocks. The sample directory supplies the exact bytes, the round trip and the base for
 * damaged inputs.
 */
#include "kesa/storage/directory.h"

#include <gtest/gtest.h>

#include "kesa/storage/file_header.h"

namespace kesa {
namespace {

Directory sample() {
  Directory d;
  d.high_water_mark = 9;
  // SegmentEntry is initialised as {start block, block count, segment id, generation, byte
  // length}, not in its on-disk order. Segment 7 uses blocks 0-1, segment 8 uses block 5, and {2,
  // 3} frees blocks 2-4.
  d.entries = {{0, 2, 7, 3, 262145}, {5, 1, 8, 4, 100}};
  d.free_extents = {{2, 3}};
  d.metadata = {'a', 'b', 'c'};
  return d;
}

TEST(DirectoryTest, EncodesTheExactLayout) {
  Bytes out;
  encode_directory(sample(), out);
  ASSERT_EQ(out.size(), encoded_size(sample()));
  // That is 16 header bytes plus the 4-byte blob length, two 36-byte entries, one 12-byte extent
  // and 3 blob bytes: 107 in all.
  ASSERT_EQ(out.size(), 20u + 36 * 2 + 12 + 3);
  const Bytes expected_start = {
      9, 0, 0, 0, 0, 0, 0, 0,  // high-water mark
      2, 0, 0, 0,              // entries
      1, 0, 0, 0,              // free extents
      7, 0, 0, 0, 0, 0, 0, 0,  // entry 0: segment id first on disk
      0, 0, 0, 0, 0, 0, 0, 0,  // start block
      2, 0, 0, 0,              // block count
      3, 0, 0, 0, 0, 0, 0, 0,  // generation
      1, 0, 4, 0, 0, 0, 0, 0,  // byte length 262145
  };
  EXPECT_EQ(Bytes(out.begin(), out.begin() + expected_start.size()), expected_start);
  // The entries end after the 16-byte header and the two 36-byte entries. The tail is extent start
  // 2 (8 bytes), count 3 (4 bytes), blob length 3 (4 bytes) and then the blob.
  const size_t extents_at = 16 + 72;
  EXPECT_EQ(Bytes(out.begin() + extents_at, out.end()),
            (Bytes{2, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c'}));
}

TEST(DirectoryTest, RoundTripsThroughAZeroPaddedBlock) {
  Bytes block;
  encode_directory(sample(), block);
  // Zero padding after the blob must not change what is parsed.
  block.resize(kBlockSize, 0);
  auto parsed = parse_directory(block);
  ASSERT_TRUE(parsed.ok()) << parsed.error().display();
  EXPECT_EQ(*parsed, sample());
}

TEST(DirectoryTest, ParseErrorsAndLenientTail) {
  Bytes full;
  encode_directory(sample(), full);
  // The blob length field is the 4 bytes just before the 3-byte blob.
  const size_t blob_length_at = full.size() - 3 - 4;
  struct Case {
    const char* name;
    Bytes bytes;
    const char* error;  // nullptr: parses, with `blob`
    Bytes blob;
  };
  Bytes past_end = full;
  past_end[blob_length_at] = 4;  // 4 blob bytes announced, 3 present
  Bytes huge_counts(16, 0);
  // Sets the 4-byte entry count at offset 8 to 0xFFFFFFFF. The size needed, 16 + 36 * 4294967295 =
  // 154618822636, must be computed without overflow and checked against the input first.
  huge_counts[8] = huge_counts[9] = huge_counts[10] = huge_counts[11] = 0xFF;
  // In "entries past the end", 100 = 16 + 2 * 36 + 12, the size without the blob length. A missing
  // or partial blob length parses with an empty blob, while a length larger than the bytes left is
  // corruption.
  const Case cases[] = {
      {"15 bytes", Bytes(15, 0), "index corrupted: metadata block too small for header", {}},
      {"entries past the end", Bytes(full.begin(), full.begin() + 40),
       "index corrupted: metadata block truncated: need 100 bytes, got 40", {}},
      {"count near 2^32 is checked before allocating", huge_counts,
       "index corrupted: metadata block truncated: need 154618822636 bytes, got 16", {}},
      {"no room for a blob length", Bytes(full.begin(), full.begin() + blob_length_at + 3),
       nullptr, {}},
      {"blob length past the end", past_end,
       "index corrupted: metadata blob truncated: need 4 bytes, got 3", {}},
      {"trailing bytes ignored", [&] { Bytes b = full; b.push_back(9); return b; }(), nullptr,
       {'a', 'b', 'c'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_directory(c.bytes);
    if (c.error == nullptr) {
      ASSERT_TRUE(parsed.ok()) << parsed.error().display();
      EXPECT_EQ(parsed->metadata, c.blob);
    } else {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error().display(), c.error);
    }
  }
}

TEST(DirectoryTest, LayoutCheckRejectsRunsThatWouldBeHandedOutTwice) {
  struct Case {
    const char* name;
    Directory directory;
    // The block that holds the directory itself. It must lie below the high-water mark and outside
    // every segment and free extent.
    uint64_t own_block;
    const char* error;  // nullptr: consistent
  };
  auto dir = [](uint64_t hwm, std::vector<SegmentEntry> entries, std::vector<FreeExtent> free) {
    Directory d;
    d.high_water_mark = hwm;
    d.entries = std::move(entries);
    d.free_extents = std::move(free);
    return d;
  };
  // In the sample, blocks 0-1 belong to segment 7, blocks 2-4 are free, block 5 is segment 8 and
  // the mark is 9, so block 6 is unused. Free extents may overlap each other but not a segment. A
  // start block near 2^64 must be caught even though start plus count wraps, and a byte length of
  // 0, or one longer than the run, is rejected.
  const Case cases[] = {
      {"consistent", sample(), 6, nullptr},
      {"free extents may overlap each other", dir(6, {}, {{0, 3}, {2, 2}}), 5, nullptr},
      {"own block beyond the high-water mark", sample(), 9,
       "index corrupted: directory block 9 lies beyond the high-water mark 9"},
      {"own block inside a segment", sample(), 1,
       "index corrupted: directory: the directory block overlaps segment 7 at block 1"},
      {"own block listed free", sample(), 3,
       "index corrupted: directory: the directory block overlaps a free extent at block 3"},
      {"segment past the high-water mark", dir(4, {{3, 2, 1, 1, 10}}, {}), 0,
       "index corrupted: directory: segment 1 has blocks outside [0, 4)"},
      {"start block near 2^64", dir(4, {{~0ull - 1, 2, 1, 1, 10}}, {}), 0,
       "index corrupted: directory: segment 1 has blocks outside [0, 4)"},
      {"bytes longer than the run", dir(4, {{1, 1, 1, 1, 262145}}, {}), 0,
       "index corrupted: directory: segment 1 byte length 262145 does not fit its 1 blocks"},
      {"empty segment", dir(4, {{1, 1, 1, 1, 0}}, {}), 0,
       "index corrupted: directory: segment 1 byte length 0 does not fit its 1 blocks"},
      {"segments overlap", dir(8, {{1, 3, 1, 1, 10}, {3, 1, 2, 1, 10}}, {}), 0,
       "index corrupted: directory: segment 2 overlaps segment 1 at block 3"},
      {"free extent inside a segment", dir(8, {{1, 3, 1, 1, 10}}, {{2, 4}}), 0,
       "index corrupted: directory: a free extent overlaps segment 1 at block 2"},
      {"free extent past the high-water mark", dir(4, {}, {{3, 2}}), 0,
       "index corrupted: directory: a free extent has blocks outside [0, 4)"},
      {"high-water mark beyond any file", dir(~0ull, {}, {}), 0,
       "index corrupted: directory high-water mark 18446744073709551615 out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_directory_layout(c.directory, c.own_block);
    if (c.error == nullptr) {
      EXPECT_TRUE(checked.ok()) << checked.error().display();
    } else {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error().display(), c.error);
    }
  }
}

}  // namespace
}  // namespace kesa
