/*
 * Checks the length-norm byte encoding, the norms block format and the columnar store. The
 * columnar tests cover which encoding ColumnarWriter picks, how many bytes each column takes, and
 * that ColumnarReader reads every value back and stays within the bytes on truncated or
 * bit-flipped input. single_column writes one column under field id 3, reopens the result and
 * returns that column, leaving the bytes in the caller's storage.
 */
#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "kesa/segment/columnar.h"
#include "kesa/segment/norms.h"

namespace kesa {
namespace {

TEST(Norms, EncodesAndDecodesTheDocumentedValues) {
  // Each case is a length, its encoded byte and its decoded length. Lengths up to 24 round-trip
  // exactly; above that precision is lost, so 1000 encodes to 119 and decodes to 992. 376832 is
  // what byte 255 decodes to.
  const std::tuple<uint32_t, uint8_t, uint32_t> cases[] = {
      {0, 0, 0},         {1, 1, 1},          {24, 24, 24},          {25, 33, 25},
      {31, 39, 31},      {40, 44, 40},       {1000, 119, 992},      {376832, 255, 376832},
      // Counts beyond the byte's range saturate instead of wrapping to short lengths.
      {393215, 255, 376832}, {393216, 255, 376832}, {UINT32_MAX, 255, 376832},
  };
  for (const auto& [length, byte, decoded] : cases) {
    EXPECT_EQ(encode_norm(length), byte) << length;
    EXPECT_EQ(decode_norm(byte), decoded) << length;
  }
  // Decoding never grows a length and encoding is monotonic.
  uint8_t previous = 0;
  // Checked for every length below 500000, past the point where encoding saturates.
  for (uint32_t length = 0; length < 500000; ++length) {
    const uint8_t byte = encode_norm(length);
    ASSERT_GE(byte, previous);
    ASSERT_LE(decode_norm(byte), length);
    previous = byte;
  }
}

TEST(Norms, BlockRoundTripsAndRejectsTruncation) {
  const uint8_t norms[] = {3, 0, 119};
  // Field id 7 with three norms, one per document.
  Bytes block = encode_norms_block(7, norms);
  auto parsed = parse_norms_block(block);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->field_id, 7);
  EXPECT_EQ(parsed->norm(2), 119);
  // A document past the block's norms reads as norm 0 rather than as an error.
  EXPECT_EQ(parsed->norm(3), 0);
  block.pop_back();
  // Both dropping the last norm byte and keeping only a 5-byte prefix must be rejected.
  EXPECT_FALSE(parse_norms_block(block).ok());
  EXPECT_FALSE(parse_norms_block(std::span<const uint8_t>(block.data(), 5)).ok());
}

// The component is written into the caller's storage so that its bytes stay alive after this
// returns, for as long as the caller keeps the column.
Column single_column(const std::vector<ColumnValue>& entries, Bytes& storage) {
  ColumnarWriter writer;
  writer.add_column(3, entries);
  storage = writer.finish();
  // EXPECT is used because ASSERT cannot be used in a function that returns a value; a failed open
  // is still reported as a test failure.
  auto reader = ColumnarReader::open(storage);
  EXPECT_TRUE(reader.ok());
  auto column = reader->column(3);
  EXPECT_TRUE(column.ok() && column->has_value());
  return **column;
}

TEST(Columnar, ChoosesTheDocumentedEncodings) {
  const ColumnValue none;
  struct Case {
    std::vector<ColumnValue> entries;
    ColumnEncoding encoding;
    size_t column_bytes;  // without the 2-byte column count
  };
  // Every column has the 7 leading bytes, and an all-null column has nothing more. Plain columns
  // spend 8 bytes per document with nulls included, so {2.5, none, 3.5} needs 24. A null does not
  // stop a column from being constant.
  const Case cases[] = {
      // 100, 101, 103: base 100, width 2, one packed byte.
      {{int64_t{100}, int64_t{101}, int64_t{103}}, ColumnEncoding::kPackedI64, 7 + 1 + 20 + 9 + 1},
      {{int64_t{5}, none, int64_t{5}}, ColumnEncoding::kConstI64, 7 + 1 + 20 + 8},
      {{2.5, 2.5}, ColumnEncoding::kConstF64, 7 + 1 + 20 + 8},
      {{2.5, none, 3.5}, ColumnEncoding::kPlainF64, 7 + 1 + 20 + 24},
      {{true, none, false}, ColumnEncoding::kBooleans, 7 + 1 + 1},
      {{none, none}, ColumnEncoding::kNone, 7},
      {{int64_t{0}, int64_t{1}}, ColumnEncoding::kPackedI64, 7 + 1 + 20 + 9 + 1},
      // Bit-packing must save more than 9 bytes over plain values.
      {{int64_t{0}, int64_t{1} << 62}, ColumnEncoding::kPlainI64, 7 + 1 + 20 + 16},
      {{std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), int64_t{0}},
       ColumnEncoding::kPlainI64, 7 + 1 + 20 + 24},
      {{std::string("b"), std::string("a"), std::string("b")}, ColumnEncoding::kStrings,
       7 + 1 + 4 + 3 + 3 + 12},
  };
  for (const Case& c : cases) {
    Bytes storage;
    Column column = single_column(c.entries, storage);
    EXPECT_EQ(column.encoding(), c.encoding);
    // The 2 accounts for the column count ahead of the column.
    EXPECT_EQ(storage.size(), 2 + c.column_bytes) << static_cast<int>(c.encoding);
  }
}

TEST(Columnar, ReadsValuesAndStatistics) {
  const ColumnValue none;
  Bytes storage;
  // Document 2 is null and document 4 lies past the column, and both read as nullopt. min and max
  // are reported as doubles and leave out the null.
  Column packed = single_column({int64_t{100}, int64_t{101}, none, int64_t{103}}, storage);
  EXPECT_EQ(packed.get_i64(0), 100);
  EXPECT_EQ(packed.get_i64(1), 101);
  EXPECT_EQ(packed.get_i64(2), std::nullopt);
  EXPECT_EQ(packed.get_i64(3), 103);
  EXPECT_EQ(packed.get_i64(4), std::nullopt);
  EXPECT_EQ(packed.null_count(), 1u);
  EXPECT_EQ(packed.min(), 100.0);
  EXPECT_EQ(packed.max(), 103.0);

  // A constant column still records which documents have no value.
  Column constant = single_column({int64_t{5}, none, int64_t{5}}, storage);
  EXPECT_EQ(constant.get_i64(0), 5);
  EXPECT_FALSE(constant.has_value(1));
  EXPECT_EQ(constant.get_i64(2), 5);

  Column strings = single_column({std::string("b"), std::string("a"), none, std::string("b")},
                                 storage);
  // The dictionary holds each distinct string once, in sorted order, and documents store ordinals
  // into it: a is ordinal 0 and b is ordinal 1.
  EXPECT_EQ(strings.dictionary_size(), 2u);
  EXPECT_EQ(strings.dictionary_term(0), "a");
  EXPECT_EQ(strings.get_ordinal(0), 1u);
  EXPECT_EQ(strings.get_ordinal(1), 0u);
  EXPECT_EQ(strings.get_ordinal(2), std::nullopt);
  EXPECT_EQ(strings.get_string(3), "b");
  // Asking a string column for an integer gives nullopt, not a conversion.
  EXPECT_EQ(strings.get_i64(0), std::nullopt);

  Column booleans = single_column({true, false, none}, storage);
  EXPECT_EQ(booleans.get_bool(0), true);
  EXPECT_EQ(booleans.get_bool(1), false);
  EXPECT_EQ(booleans.get_bool(2), std::nullopt);

  Column empty = single_column({none, none, none}, storage);
  // An all-null column holds no values and reports no value for any document.
  EXPECT_EQ(empty.value_count(), 0u);
  EXPECT_FALSE(empty.has_value(0));
}

TEST(Columnar, OverlongStringsAreNotStored) {
  Bytes storage;
  // The 70000-byte string is left out, so its document reads as having no value, while the other
  // string in the column is still stored.
  Column column = single_column({std::string(70000, 'x'), std::string("ok")}, storage);
  EXPECT_FALSE(column.has_value(0));
  EXPECT_EQ(column.get_string(1), "ok");
}

// Random integer columns of every shape read back exactly through whichever encoding was chosen.
TEST(Columnar, IntegersRoundTripThroughEveryEncoding) {
  std::mt19937_64 rng(5);
  for (int trial = 0; trial < 300; ++trial) {
    const size_t n = 1 + rng() % 200;
    // Values differ from one another by up to 0 to 64 bits, so trials cover constant, narrowly
    // packed and full-width columns.
    const int spread_bits = static_cast<int>(rng() % 65);
    const int64_t base = static_cast<int64_t>(rng());
    std::vector<ColumnValue> entries;
    for (size_t i = 0; i < n; ++i) {
      if (rng() % 5 == 0) {
        entries.emplace_back();
        continue;
      }
      // Shifting a 64-bit value by 64 is undefined, so zero spread is handled on its own and gives
      // a constant column.
      const uint64_t offset = spread_bits == 0 ? 0 : rng() >> (64 - spread_bits);
      // Adding as unsigned lets base plus offset wrap around instead of overflowing a signed
      // value.
      entries.emplace_back(static_cast<int64_t>(static_cast<uint64_t>(base) + offset));
    }
    Bytes storage;
    Column column = single_column(entries, storage);
    for (size_t i = 0; i < n; ++i) {
      const int64_t* expected = std::get_if<int64_t>(&entries[i]);
      const auto actual = column.get_i64(static_cast<uint32_t>(i));
      if (expected) {
        ASSERT_EQ(actual, *expected) << trial << " " << i;
      } else {
        ASSERT_EQ(actual, std::nullopt);
      }
    }
    // The run reader agrees with get_i64, documents past the column included.
    std::vector<uint32_t> docs;
    // Increasing documents in steps of 1 to 3, running up to 3 past the end of the column.
    for (uint32_t doc = 0; doc < n + 3; doc += 1 + static_cast<uint32_t>(rng() % 3)) {
      docs.push_back(doc);
    }
    std::vector<int64_t> values(docs.size());
    std::vector<uint8_t> present(docs.size());
    // Fills in the value and a present flag for each requested document in one call.
    column.get_i64_run(docs.data(), docs.size(), values.data(), present.data());
    for (size_t i = 0; i < docs.size(); ++i) {
      const auto expected = column.get_i64(docs[i]);
      ASSERT_EQ(present[i] != 0, expected.has_value()) << trial << " " << docs[i];
      if (expected) {
        ASSERT_EQ(values[i], *expected) << trial << " " << docs[i];
      }
    }
    // So does the block reader, from every first document and with blocks that end at, inside
    // and past the last packed word.
    for (uint32_t first = 0; first < n + 2; ++first) {
      const size_t count = 1 + rng() % 64;
      int64_t block[64];
      // Bit i of the returned mask says whether document first + i has a value, and block[i] holds
      // that value when it does. count never exceeds 64, so one word holds the whole mask.
      const uint64_t bits = column.get_i64_block(first, count, block);
      for (size_t i = 0; i < count; ++i) {
        const auto expected = column.get_i64(first + static_cast<uint32_t>(i));
        ASSERT_EQ((bits >> i) & 1, expected.has_value() ? 1u : 0u) << trial << " " << first;
        if (expected) {
          ASSERT_EQ(block[i], *expected) << trial << " " << first << " " << i;
        }
      }
    }
  }
}

TEST(Columnar, FindsColumnsByFieldIdAndSurvivesCorruption) {
  ColumnarWriter writer;
  const std::vector<ColumnValue> ints = {int64_t{1}, int64_t{9}, int64_t{4}};
  const std::vector<ColumnValue> strings = {std::string("x"), ColumnValue(), std::string("y")};
  const std::vector<ColumnValue> doubles = {1.5, 2.5, -1.0};
  writer.add_column(0, ints);
  writer.add_column(2, strings);
  writer.add_column(5, doubles);
  const Bytes component = writer.finish();
  auto reader = ColumnarReader::open(component);
  ASSERT_TRUE(reader.ok());
  EXPECT_EQ(reader->column_count(), 3u);
  EXPECT_EQ((*reader->column(2))->get_string(2), "y");
  EXPECT_EQ((*reader->column(5))->get_f64(2), -1.0);
  // No column was written for field 1, which gives an absent column rather than an error.
  EXPECT_FALSE(reader->column(1)->has_value());

  std::mt19937 rng(9);
  // Every proper prefix, even the empty one, must fail to open.
  for (size_t cut = 0; cut < component.size(); ++cut) {
    Bytes truncated(component.begin(), component.begin() + static_cast<long>(cut));
    EXPECT_FALSE(ColumnarReader::open(truncated).ok()) << cut;
  }
  for (int trial = 0; trial < 3000; ++trial) {
    Bytes flipped = component;
    // One random bit is flipped in each trial.
    flipped[rng() % flipped.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    auto corrupt = ColumnarReader::open(flipped);
    // When the damage gets past open, every getter must still stay within the bytes; their results
    // are ignored.
    if (!corrupt.ok()) continue;
    for (uint16_t field = 0; field < 6; ++field) {
      auto column = corrupt->column(field);
      if (!column.ok() || !column->has_value()) continue;
      for (uint32_t doc = 0; doc < 4; ++doc) {
        (void)(*column)->get_i64(doc);
        (void)(*column)->get_f64(doc);
        (void)(*column)->get_bool(doc);
        (void)(*column)->get_string(doc);
      }
    }
  }
}

}  // namespace
}  // namespace kesa
