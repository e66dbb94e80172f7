/*
 * Encodes segments with encode_segment and checks what decode_segment_header recovers and what it
 * refuses. The header opens with 28 fixed bytes, whose bytes 20 to 27 hold an XXH3-64 checksum of
 * the rest of the header. A one-byte component count and 25-byte component entries, type byte
 * first, come next. A two-byte field count, the field records and a root-bitmap part close the
 * header, and the components follow it back to back. rewrite_checksum recomputes the checksum so
 * that a test can alter header bytes and still reach the later checks.
 */
#include "kesa/segment/format.h"

#define XXH_STATIC_LINKING_ONLY  // the streaming state on the stack
#include <xxhash.h>

#include <gtest/gtest.h>

namespace kesa {
namespace {

const std::vector<FieldRecord> kFields = {
    {0, "title", FieldType::kText, kFieldFlagStore | kFieldFlagIndex | kFieldFlagNorms},
    {1, "_id", FieldType::kKeyword, kFieldFlagIndex | kFieldFlagDocValues},
};

Bytes sample_segment(std::optional<RootBitmap> bitmap = std::nullopt) {
  // Components of 100, 50 and 30 bytes filled with 1, 2 and 3, so offsets, lengths and checksums
  // can be told apart per component.
  static const Bytes inverted(100, 1), columnar(50, 2), doc_store(30, 3);
  return encode_segment(42, 3, kFields, bitmap,
                        {{ComponentType::kInvertedIndex, inverted},
                         {ComponentType::kColumnar, columnar},
                         {ComponentType::kDocStore, doc_store}});
}

void rewrite_checksum(Bytes& segment, size_t header_length) {
  XXH3_state_t state;
  XXH3_64bits_reset(&state);
  // The digest skips bytes 20 to 27, where it is itself stored; header_length must be where the
  // decoder will see the header end.
  XXH3_64bits_update(&state, segment.data(), 20);
  XXH3_64bits_update(&state, segment.data() + 28, header_length - 28);
  store_le<uint64_t>(segment.data() + 20, XXH3_64bits_digest(&state));
}

TEST(SegmentFormat, RoundTripsTheHeader) {
  // Three root bits, 0b101: documents 0 and 2 are roots.
  RootBitmap bitmap{3, {0b101}};
  const Bytes segment = sample_segment(bitmap);
  auto header = decode_segment_header(segment);
  ASSERT_TRUE(header.ok()) << header.error().display();
  EXPECT_EQ(header->segment_id, 42u);
  EXPECT_EQ(header->doc_count, 3u);
  EXPECT_EQ(header->doc_count_copy, 3u);
  EXPECT_EQ(header->fields, kFields);
  ASSERT_TRUE(header->root_bitmap.has_value());
  EXPECT_TRUE(header->root_bitmap->is_root(0));
  EXPECT_FALSE(header->root_bitmap->is_root(1));
  EXPECT_TRUE(header->root_bitmap->is_root(2));
  // 28 + 1 + 3*25 + 2 + (6+5) + (6+3) + 5 + 1
  EXPECT_EQ(header->header_length, 132u);
  ASSERT_EQ(header->components.size(), 3u);
  // Components are laid out in the order given, starting right after the header and ending at the
  // segment's last byte, each carrying the XXH3 of its own bytes.
  uint64_t offset = header->header_length;
  for (const ComponentEntry& entry : header->components) {
    EXPECT_EQ(entry.offset, offset);
    EXPECT_EQ(entry.checksum, XXH3_64bits(segment.data() + entry.offset, entry.length));
    offset += entry.length;
  }
  EXPECT_EQ(offset, segment.size());
  EXPECT_EQ(header->find(ComponentType::kDocStore)->length, 30u);
  EXPECT_EQ(header->find(ComponentType::kVectors), nullptr);
}

TEST(SegmentFormat, DecodingFailuresInTheirOrder) {
  const Bytes good = sample_segment();
  // with(n) keeps the first n bytes; no case rewrites the checksum, so each expected message shows
  // a structural check that runs before the checksum is compared.
  auto with = [&](size_t size) { return Bytes(good.begin(), good.begin() + static_cast<long>(size)); };
  Bytes bad_magic = good;
  bad_magic[0] = 'X';
  Bytes no_fields = with(29);
  no_fields[28] = 0;
  Bytes bad_component = good;
  bad_component[29] = 6;
  Bytes zero_component = good;
  zero_component[29] = 0;
  Bytes bad_field_type = good;
  // Field records start after the fixed part, the count byte and three 25-byte entries; in the
  // first record the name "title" begins 4 bytes in, and its type byte follows the name.
  const size_t fields_at = 29 + 3 * 25;
  bad_field_type[fields_at + 2 + 4 + 5] = 14;
  Bytes bad_name = good;
  bad_name[fields_at + 2 + 4] = 0xFF;

  const std::pair<Bytes, std::string> cases[] = {
      {with(27), "segment header too short"},
      {bad_magic, "invalid segment magic: expected [77, 83, 69, 71], got [88, 83, 69, 71]"},
      {with(28), "segment header truncated at components"},
      {no_fields, "segment header truncated at fields"},
      {with(29 + 24), "component offset too short"},
      {bad_component, "unknown component type: 6"},
      {zero_component, "unknown component type: 0"},
      {with(fields_at + 1), "segment header truncated at fields"},
      {with(fields_at + 2 + 5), "field meta too short"},
      {with(fields_at + 2 + 4 + 6), "field meta name truncated"},
      {bad_name, "invalid field name UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {bad_field_type, "unknown field type byte: 14"},
  };
  for (const auto& [bytes, message] : cases) {
    auto header = decode_segment_header(bytes);
    ASSERT_FALSE(header.ok()) << message;
    EXPECT_EQ(header.error().kind(), ErrorKind::kIndexCorrupted);
    EXPECT_EQ(header.error().message(), message);
  }
}

TEST(SegmentFormat, ChecksumCoversEveryHeaderByteButItself) {
  const Bytes good = sample_segment(RootBitmap{3, {0b011}});
  const size_t header_length = decode_segment_header(good)->header_length;
  for (size_t i = 0; i < good.size(); ++i) {
    Bytes flipped = good;
    flipped[i] ^= 0x10;
    auto header = decode_segment_header(flipped);
    // Bytes 20 to 27 are the checksum itself, so flipping one reports a mismatch by name.
    if (i >= 20 && i < 28) {
      ASSERT_FALSE(header.ok());
      EXPECT_EQ(header.error().message().rfind("segment header checksum mismatch: stored=0x", 0), 0u);
    } else if (i >= header_length) {
      EXPECT_TRUE(header.ok()) << i;  // component bytes are not verified at open
    } else {
      // Every other header byte either changes a decoded value or breaks the digest, so each flip
      // there fails.
      EXPECT_FALSE(header.ok()) << i;
    }
  }
}

TEST(SegmentFormat, TheNoBitmapFlagByteMayBeMissing) {
  Bytes segment = sample_segment();
  const size_t header_length = decode_segment_header(segment)->header_length;
  // Without a bitmap the header ends in a single 0 flag byte.
  ASSERT_EQ(segment[header_length - 1], 0);
  Bytes header_only(segment.begin(), segment.begin() + static_cast<long>(header_length - 1));
  // The checksum is recomputed over the shorter header, so the missing flag byte is the only
  // difference.
  rewrite_checksum(header_only, header_only.size());
  auto header = decode_segment_header(header_only);
  ASSERT_TRUE(header.ok()) << header.error().display();
  EXPECT_FALSE(header->root_bitmap.has_value());
}

TEST(SegmentFormat, TruncatedRootBitmapFails) {
  // Twenty bits take three bitmap bytes; cutting 1, 3 or 5 bytes off the header's end each leaves
  // the bitmap incomplete.
  Bytes segment = sample_segment(RootBitmap{20, {0xFF, 0xFF, 0x0F}});
  const size_t header_length = decode_segment_header(segment)->header_length;
  for (size_t cut : {header_length - 1, header_length - 3, header_length - 5}) {
    Bytes truncated(segment.begin(), segment.begin() + static_cast<long>(cut));
    auto header = decode_segment_header(truncated);
    ASSERT_FALSE(header.ok()) << cut;
    EXPECT_EQ(header.error().message(), "segment header truncated at root bitmap");
  }
}

TEST(SegmentFormat, OnlyTheDocStoreWhenNothingElseExists) {
  const Bytes doc_store(12, 0);
  const Bytes segment = encode_segment(7, 0, {}, std::nullopt, {{ComponentType::kDocStore, doc_store}});
  auto header = decode_segment_header(segment);
  ASSERT_TRUE(header.ok());
  ASSERT_EQ(header->components.size(), 1u);
  EXPECT_EQ(header->components[0].type, ComponentType::kDocStore);
  // 28 fixed bytes, one count byte, one 25-byte entry, a two-byte field count of zero and the 0
  // flag byte: 57 bytes.
  EXPECT_EQ(header->header_length, 28u + 1 + 25 + 2 + 1);
}

}  // namespace
}  // namespace kesa
