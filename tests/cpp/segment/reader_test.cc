/*
 * Tests the segment reader over bytes made by the segment builder, or by encode_segment and then
 * patched. The helpers build segment 3 from a mapping and JSON documents, then open it. The tests
 * check four things: unknown fields and documents read as absent; a doc store is required only
 * once a source is read; component extents, checksums and the header's document count are checked
 * at open; and an over-long column is rejected only when that column is read.
 */
#include "kesa/segment/reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "kesa/core/json.h"
#include "kesa/segment/builder.h"
#include "test_support.h"

namespace kesa {
namespace {

// The bytes of segment 3 holding the documents.
Bytes build_bytes(std::string_view mapping_json, const std::vector<std::string>& documents) {
  Mapping mapping = std::move(parse_mapping(*parse_json(mapping_json))).value();
  mapping.ensure_id_field();
  AnalyzerRegistry analyzers;
  // Every segment built here gets id 3, which the error messages below expect.
  SegmentBuilder builder(3, mapping, analyzers);
  uint64_t counter = 0;
  for (const std::string& document : documents) {
    EXPECT_TRUE(builder.add_document(*parse_json(document), counter).ok());
  }
  // The finished segment's bytes, before any reader opens them, so tests can damage them first.
  return std::move(builder.finish()).value();
}

std::shared_ptr<SegmentReader> build(std::string_view mapping_json,
                                     const std::vector<std::string>& documents) {
  // Opening is expected to succeed; callers that want to see open fail use build_bytes and
  // SegmentReader::open directly.
  auto reader = SegmentReader::open(build_bytes(mapping_json, documents));
  EXPECT_TRUE(reader.ok());
  return std::move(reader).value();
}

TEST(SegmentReader, KeywordOnlySegmentsHaveNoPositionalLists) {
  // Six documents give five distinct terms, a, ab, abc, abd and b, with ab used twice.
  auto reader = build(R"({"properties": {"k": {"type": "keyword"}}})",
                      {R"({"k": "a"})", R"({"k": "ab"})", R"({"k": "abc"})", R"({"k": "abd"})",
                       R"({"k": "b"})", R"({"k": "ab"})"});
  const uint16_t k = reader->field_id("k")->field_id;
  const InvertedIndexReader& inverted = **reader->inverted_index();
  // A keyword field has a block posting list for each term but no positional list.
  EXPECT_FALSE(inverted.positional_postings(k, "ab")->has_value());
  EXPECT_TRUE(inverted.block_postings(k, "ab")->has_value());

  // The terms come back in sorted order, each with its document frequency: ab has doc_freq 2
  // because two documents hold it.
  auto terms = *reader->terms_with_prefix(k, "ab");
  ASSERT_EQ(terms.size(), 3u);
  EXPECT_EQ(terms[0].term, "ab");
  EXPECT_EQ(terms[0].doc_freq, 2u);
  EXPECT_EQ(terms[1].term, "abc");
  EXPECT_EQ(terms[2].term, "abd");
  // An empty prefix matches all five terms, and a prefix no term starts with gives an empty list.
  EXPECT_EQ(reader->terms_with_prefix(k, "")->size(), 5u);
  EXPECT_TRUE(reader->terms_with_prefix(k, "c")->empty());
}

TEST(SegmentReader, UnknownFieldsAndDocumentsAreAbsentNotErrors) {
  auto reader = build(R"({"properties": {"t": {"type": "text"}}})", {R"({"t": "x y"})"});
  // Lookups of an unknown field, column, norms or document return ok with no value rather than an
  // error.
  EXPECT_FALSE(reader->field_id("later").has_value());
  EXPECT_TRUE(reader->is_root(0));
  EXPECT_FALSE(reader->column(77)->has_value());
  EXPECT_FALSE(reader->norms_block(77).has_value());
  EXPECT_TRUE(reader->terms_with_prefix(77, "")->empty());
  // The stored source is returned in compact form, without the spaces of the input.
  EXPECT_EQ(**reader->get_source(0), R"({"t":"x y"})");
  EXPECT_FALSE(reader->get_source(1)->has_value());
  EXPECT_EQ(reader->segment_id(), 3u);
  EXPECT_EQ(reader->doc_count(), 1u);
}

TEST(SegmentReader, MissingDocStoreAndOutOfRangeComponentsFailOnUse) {
  const Bytes nothing;
  // The only component is an empty columnar one, yet open still succeeds; the missing doc store is
  // reported only when get_source is called.
  Bytes no_doc_store = encode_segment(4, 1, {}, std::nullopt, {{ComponentType::kColumnar, nothing}});
  auto reader = SegmentReader::open(no_doc_store);
  ASSERT_TRUE(reader.ok());
  auto source = (*reader)->get_source(0);
  ASSERT_FALSE(source.ok());
  EXPECT_EQ(source.error().display(), "index corrupted: segment must have a DocStore component");

  // A component entry pointing past the end fails the open, before any use.
  const Bytes doc_store(16, 0);
  Bytes segment = encode_segment(5, 0, {}, std::nullopt, {{ComponentType::kDocStore, doc_store}});
  // Dropping the last 4 bytes makes the doc store run past the end: offset 57 plus length 16 is
  // 73, beyond the 69 bytes left.
  segment.resize(segment.size() - 4);
  auto cut = SegmentReader::open(segment);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().display(),
            "index corrupted: segment 5 component doc store lies outside the segment (offset 57, "
            "length 16, segment 69 bytes)");
}

TEST(SegmentReader, OpenChecksComponentsAndTheDocumentCount) {
  const std::string mapping =
      R"({"properties": {"t": {"type": "text"}, "n": {"type": "long"}}})";
  std::vector<std::string> documents;
  for (int i = 0; i < 20; ++i) {
    documents.push_back(R"({"t": "word )" + std::to_string(i) + R"(", "n": )" +
                        std::to_string(i) + "}");
  }
  const Bytes segment = build_bytes(mapping, documents);
  const SegmentHeader header = *decode_segment_header(segment);
  ASSERT_TRUE(SegmentReader::open(segment).ok());

  // Any byte of any component fails its checksum, naming the segment and the component.
  for (const ComponentEntry& entry : header.components) {
    // Each component is damaged at its first, middle and last byte, each time in a fresh copy of
    // the segment.
    for (uint64_t at : {entry.offset, entry.offset + entry.length / 2,
                        entry.offset + entry.length - 1}) {
      Bytes bytes = segment;
      bytes[at] ^= 0x04;
      auto opened = SegmentReader::open(bytes);
      ASSERT_FALSE(opened.ok());
      // Only the message prefix is compared, because the stored and computed checksums differ from
      // case to case.
      EXPECT_EQ(opened.error().display().rfind(
                    "index corrupted: segment 3 component " +
                        std::string(component_name(entry.type)) + " checksum mismatch: stored=0x",
                    0),
                0u)
          << opened.error().display();
    }
  }

  struct Case {
    const char* name;
    uint32_t doc_count;
    uint32_t doc_count_copy;
    const char* error;
  };
  // The doc store holds 20 documents, so the header count must equal 20 and match its copy.
  const Case cases[] = {
      {"the largest count", 0xFFFFFFFFu, 0xFFFFFFFFu,
       "index corrupted: segment 3 doc_count 4294967295 differs from the doc store's 20 "
       "documents"},
      {"one more", 21, 21,
       "index corrupted: segment 3 doc_count 21 differs from the doc store's 20 documents"},
      {"one fewer", 19, 19,
       "index corrupted: segment 3 doc_count 19 differs from the doc store's 20 documents"},
      {"copy differs", 20, 7, "index corrupted: segment 3 doc_count 20 differs from its copy 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = segment;
    // Bytes 12 and 16 hold the header's doc_count and its copy, as the expected messages show.
    store_le<uint32_t>(bytes.data() + 12, c.doc_count);
    store_le<uint32_t>(bytes.data() + 16, c.doc_count_copy);
    // Resealing lets the open get past the checksums and reach the document count check.
    testing::reseal_segment(bytes);
    auto opened = SegmentReader::open(bytes);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().display(), c.error);
  }
}

// A column may hold fewer entries than the segment has documents, never more: per-document
// arrays are sized by the segment and indexed by column position.
TEST(SegmentReader, AColumnLongerThanTheSegmentIsCorrupt) {
  // Fifteen documents with the same value give a constant column of 15 entries.
  std::vector<std::string> documents(15, R"({"n": 7})");
  Bytes segment = build_bytes(R"({"properties": {"n": {"type": "long"}}})", documents);
  auto reader = SegmentReader::open(segment);
  ASSERT_TRUE(reader.ok());
  const uint16_t field = (*reader)->field_id("n")->field_id;
  ASSERT_EQ((*(*reader)->column(field))->value_count(), 15u);

  // The constant column's header: field id, encoding 5, 15 entries; 16 keeps its missing bitmap
  // two bytes long, so only the count check can catch it.
  const SegmentHeader header = *decode_segment_header(segment);
  const uint8_t column_header[] = {static_cast<uint8_t>(field), static_cast<uint8_t>(field >> 8),
                                   5, 15, 0, 0, 0};
  bool patched = false;
  for (const ComponentEntry& entry : header.components) {
    if (entry.type != ComponentType::kColumnar) continue;
    // Search only inside the columnar component's bytes for the exact header of column n.
    auto begin = segment.begin() + static_cast<std::ptrdiff_t>(entry.offset);
    auto at = std::search(begin, begin + static_cast<std::ptrdiff_t>(entry.length),
                          std::begin(column_header), std::end(column_header));
    // std::search returns the end of the range when the header is not found.
    ASSERT_NE(at, begin + static_cast<std::ptrdiff_t>(entry.length));
    // Byte 3 is the low byte of the little-endian entry count, so 15 becomes 16.
    at[3] = 16;
    patched = true;
  }
  ASSERT_TRUE(patched);
  testing::reseal_segment(segment);
  auto damaged = SegmentReader::open(segment);
  // The damage is not found at open; it shows only when the column is read.
  ASSERT_TRUE(damaged.ok());
  auto column = (*damaged)->column(field);
  ASSERT_FALSE(column.ok());
  EXPECT_EQ(column.error().display(),
            "index corrupted: segment 3: column of field " + std::to_string(field) +
                " holds 16 entries for 15 documents");
  // The shared form of the column runs the same count check and fails as well.
  EXPECT_FALSE((*damaged)->shared_column(field).ok());
}

}  // namespace
}  // namespace kesa
