/*
 * Tests the varint and little-endian byte codecs together with ByteReader. Varints are
 * round-tripped at 7-bit group boundaries, and varint_size must match the length append_varint
 * writes. Truncated or overlong varints must fail without moving the reader. Fixed-width values,
 * bounds checks and sub-readers are checked on a single 14-byte buffer.
 */
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "kesa/core/byte_reader.h"
#include "kesa/core/codec.h"

namespace kesa {
namespace {

TEST(Varint, RoundTripsBoundaries) {
  // The values sit on the edges of 7-bit groups. 127 fits in one byte, 128 needs two, 16383 and
  // 16384 mark the next step, and the uint64 maximum needs the longest encoding.
  const uint64_t values[] = {0, 1, 127, 128, 16383, 16384, (1ull << 35) - 1, 1ull << 63,
                             std::numeric_limits<uint64_t>::max()};
  for (uint64_t v : values) {
    Bytes bytes;
    append_varint(bytes, v);
    EXPECT_EQ(bytes.size(), varint_size(v));
    ByteReader reader(bytes);
    auto decoded = reader.varint();
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(*decoded, v);
    // at_end() shows that decoding consumed exactly the bytes written, no more and no fewer.
    EXPECT_TRUE(reader.at_end());
  }
  Bytes one_twenty_eight;
  append_varint(one_twenty_eight, 128);
  // 128 is binary 1 followed by seven zeros. The low seven bits (0) come first with the
  // continuation bit set, giving 0x80, then the remaining 1 gives 0x01.
  EXPECT_EQ(one_twenty_eight, (Bytes{0x80, 0x01}));
}

TEST(Varint, RejectsTruncatedAndOverlongInput) {
  const Bytes cases[] = {
      {},
      {0x80},
      {0xFF, 0xFF},
      // eleven bytes: longer than any 64-bit value
      {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},
      // tenth byte carries bits beyond 64
      {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},
  };
  for (const Bytes& bytes : cases) {
    ByteReader reader(bytes);
    auto decoded = reader.varint();
    EXPECT_FALSE(decoded.ok());
    // On every rejected input, the reader stays at position 0.
    EXPECT_EQ(reader.position(), 0u);
  }
}

TEST(ByteReader, ReadsLittleEndianAndStopsAtTheEnd) {
  Bytes bytes;
  append_le<uint32_t>(bytes, 0x01020304);
  append_le<uint16_t>(bytes, 0xBEEF);
  append_f64(bytes, -1.5);
  // The lowest byte of 0x01020304 is stored first.
  EXPECT_EQ(bytes[0], 0x04);
  ByteReader reader(bytes);
  EXPECT_EQ(*reader.u32(), 0x01020304u);
  EXPECT_EQ(*reader.u16(), 0xBEEF);
  EXPECT_EQ(*reader.f64(), -1.5);
  auto past = reader.u8();
  ASSERT_FALSE(past.ok());
  // Reading past the end of the 4 + 2 + 8 = 14 bytes fails with kIndexCorrupted.
  EXPECT_EQ(past.error().kind(), ErrorKind::kIndexCorrupted);
  EXPECT_FALSE(ByteReader(bytes).bytes(bytes.size() + 1).ok());
  // Each of these fresh readers is asked to read one byte more than the buffer holds, or to skip
  // the largest uint64 count. Both requests must fail instead of succeeding.
  EXPECT_FALSE(ByteReader(bytes).skip(std::numeric_limits<uint64_t>::max()).ok());
  // The sub-reader covers only the first 4 of the 14 bytes.
  auto sub = ByteReader(bytes).sub_reader(4);
  ASSERT_TRUE(sub.ok());
  EXPECT_EQ(sub->size(), 4u);
}

}  // namespace
}  // namespace kesa
