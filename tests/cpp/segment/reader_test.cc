#include "kesa/segment/reader.h"

#include <gtest/gtest.h>

#include "kesa/core/json.h"
#include "kesa/segment/builder.h"

namespace kesa {
namespace {

std::shared_ptr<SegmentReader> build(std::string_view mapping_json,
                                     const std::vector<std::string>& documents) {
  Mapping mapping = std::move(parse_mapping(*parse_json(mapping_json))).value();
  mapping.ensure_id_field();
  AnalyzerRegistry analyzers;
  SegmentBuilder builder(3, mapping, analyzers);
  uint64_t counter = 0;
  for (const std::string& document : documents) {
    EXPECT_TRUE(builder.add_document(*parse_json(document), counter).ok());
  }
  auto reader = SegmentReader::open(std::move(builder.finish()).value());
  EXPECT_TRUE(reader.ok());
  return std::move(reader).value();
}

TEST(SegmentReader, KeywordOnlySegmentsHaveNoPositionalLists) {
  auto reader = build(R"({"properties": {"k": {"type": "keyword"}}})",
                      {R"({"k": "a"})", R"({"k": "ab"})", R"({"k": "abc"})", R"({"k": "abd"})",
                       R"({"k": "b"})", R"({"k": "ab"})"});
  const uint16_t k = reader->field_id("k")->field_id;
  const InvertedIndexReader& inverted = **reader->inverted_index();
  EXPECT_FALSE(inverted.positional_postings(k, "ab")->has_value());
  EXPECT_TRUE(inverted.block_postings(k, "ab")->has_value());

  auto terms = *reader->terms_with_prefix(k, "ab");
  ASSERT_EQ(terms.size(), 3u);
  EXPECT_EQ(terms[0].term, "ab");
  EXPECT_EQ(terms[0].doc_freq, 2u);
  EXPECT_EQ(terms[1].term, "abc");
  EXPECT_EQ(terms[2].term, "abd");
  EXPECT_EQ(reader->terms_with_prefix(k, "")->size(), 5u);
  EXPECT_TRUE(reader->terms_with_prefix(k, "c")->empty());
}

TEST(SegmentReader, UnknownFieldsAndDocumentsAreAbsentNotErrors) {
  auto reader = build(R"({"properties": {"t": {"type": "text"}}})", {R"({"t": "x y"})"});
  EXPECT_FALSE(reader->field_id("later").has_value());
  EXPECT_TRUE(reader->is_root(0));
  EXPECT_FALSE(reader->column(77)->has_value());
  EXPECT_FALSE(reader->norms_block(77).has_value());
  EXPECT_TRUE(reader->terms_with_prefix(77, "")->empty());
  EXPECT_EQ(**reader->get_source(0), R"({"t":"x y"})");
  EXPECT_FALSE(reader->get_source(1)->has_value());
  EXPECT_EQ(reader->segment_id(), 3u);
  EXPECT_EQ(reader->doc_count(), 1u);
}

TEST(SegmentReader, MissingDocStoreAndOutOfRangeComponentsFailOnUse) {
  const Bytes nothing;
  Bytes no_doc_store = encode_segment(4, 1, {}, std::nullopt, {{ComponentType::kColumnar, nothing}});
  auto reader = SegmentReader::open(no_doc_store);
  ASSERT_TRUE(reader.ok());
  auto source = (*reader)->get_source(0);
  ASSERT_FALSE(source.ok());
  EXPECT_EQ(source.error().display(), "index corrupted: segment must have a DocStore component");

  // A component entry pointing past the end: the header decodes, the first use fails.
  const Bytes doc_store(16, 0);
  Bytes segment = encode_segment(5, 0, {}, std::nullopt, {{ComponentType::kDocStore, doc_store}});
  segment.resize(segment.size() - 4);
  auto cut = SegmentReader::open(segment);
  ASSERT_TRUE(cut.ok());
  auto failed = (*cut)->get_source(0);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), ErrorKind::kIndexCorrupted);
}

}  // namespace
}  // namespace kesa
