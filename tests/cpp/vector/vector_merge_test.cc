// Merges rebuild each dense_vector field's graph from the stored sources of the live documents.
#include <gtest/gtest.h>

#include <map>

#include "kesa/core/json.h"
#include "kesa/index/index_engine.h"
#include "kesa/segment/builder.h"
#include "storage/fault_file_system.h"
#include "engine_support.h"
#include "vector_test_util.h"

namespace kesa {
namespace {

using namespace testing_vectors;
using testing::writer_of;

TEST(VectorMerge, MergedSegmentCarriesTheVectorsOfLiveDocuments) {
  testing::FaultFileSystem fs;
  const uint32_t dims = 6;
  auto mapping = parse_mapping(*parse_json(
      R"({"properties": {"v": {"type": "dense_vector", "dims": 6}, "k": {"type": "keyword"}}})"));
  auto created =
      IndexEngine::create(fs, "/vectors.kesa", std::move(mapping).value(), std::nullopt, 1 << 20);
  ASSERT_TRUE(created.ok()) << created.error().display();
  IndexEngine& engine = **created;

  // Eight segments of ten documents; every other document has a vector.
  const std::vector<float> vectors = random_vectors(80, dims, 41);
  for (uint32_t batch = 0; batch < 8; ++batch) {
    std::vector<Value> documents;
    for (uint32_t i = batch * 10; i < batch * 10 + 10; ++i) {
      std::string document = R"({"_id": "d)" + std::to_string(i) + R"(", "k": "x")";
      // Only even i carry a vector, so 40 of the 80 documents have one.
      if (i % 2 == 0) {
        Array v;
        for (float x : row(vectors, dims, i)) v.emplace_back(static_cast<double>(x));
        document += R"(, "v": )" + to_json(Value(std::move(v)));
      }
      documents.push_back(*parse_json(document + "}"));
    }
    ASSERT_TRUE(engine.bulk(documents).ok());
  }
  // Delete every fourth document (half of them have a vector).
  for (int i = 0; i < 80; ++i) {
    // This deletes 40 documents, where i % 4 is 1 or 2. Only those with i % 4 == 2 had vectors, so
    // 20 live vectors remain, all with i % 4 == 0.
    if (i % 4 == 1 || i % 4 == 2) {
      ASSERT_TRUE(*engine.delete_document("d" + std::to_string(i)));
    }
  }
  // Folds the eight segments into one, which rebuilds the graph from the 40 live documents.
  ASSERT_TRUE(engine.force_merge(1).ok());

  auto snapshot = *engine.snapshot();
  ASSERT_EQ(snapshot->segments.size(), 1u);
  const SegmentReader& merged = *snapshot->segments[0];
  auto ids = *merged.column(merged.field_id("_id")->field_id);
  auto graph = *merged.vectors(merged.field_id("v")->field_id);
  ASSERT_TRUE(graph);
  std::map<uint32_t, uint32_t> row_of_doc;
  // Document numbers change in the merge. Each merged document is mapped back to its row by
  // parsing the digits after "d" in its `_id`.
  for (uint32_t doc = 0; doc < merged.doc_count(); ++doc) {
    const std::string id(*ids->get_string(doc));
    const uint32_t i = static_cast<uint32_t>(std::stoi(id.substr(1)));
    ASSERT_TRUE(i % 4 == 0 || i % 4 == 3) << "deleted document d" << i << " survived";
    if (i % 2 == 0) row_of_doc[doc] = i;
  }
  // i = 0, 4, ..., 76: twenty documents.
  EXPECT_EQ(row_of_doc.size(), 20u);
  for (const auto& [doc, i] : row_of_doc) {
    EXPECT_EQ(graph->vector(doc), std::vector<float>(row(vectors, dims, i).begin(),
                                                     row(vectors, dims, i).end()));
    // Searching for a document's own vector with k = 1 must return that document's number as the
    // node.
    const auto hits = knn_search(*graph, row(vectors, dims, i), 1, 40);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].node, doc);
  }
  // The vectors of deleted documents are gone: every hit is a live document with a vector.
  for (uint32_t i = 2; i < 80; i += 4) {
    for (const Neighbour& hit : knn_search(*graph, row(vectors, dims, i), 10, 40)) {
      EXPECT_TRUE(row_of_doc.count(hit.node));
      EXPECT_GT(hit.distance, 0.0f);
    }
  }
}

// A file may hold documents whose vector does not match the field's dims (written before the
// length was checked, or by another writer): a merge keeps them, without their vector.
TEST(VectorMerge, StoredVectorsOfTheWrongLengthDoNotFailTheMerge) {
  testing::FaultFileSystem fs;
  auto mapping = parse_mapping(*parse_json(
      R"({"properties": {"v": {"type": "dense_vector", "dims": 2}}})"));
  auto created =
      IndexEngine::create(fs, "/legacy.kesa", std::move(mapping).value(), std::nullopt, 1 << 20);
  ASSERT_TRUE(created.ok());
  IndexEngine& engine = **created;
  {
    IndexWriter& writer = writer_of(engine);
    // Builds a segment by hand, so a stored source with a 1-element vector lands in a 2-dims
    // field.
    SegmentBuilder legacy(writer.take_segment_id(), writer.mapping(), *writer.analyzers());
    // Without this call the builder would reject the short vector.
    legacy.skip_invalid_vectors();
    uint64_t counter = 0;
    ASSERT_TRUE(legacy.add_document(*parse_json(R"({"_id": "short", "v": [1]})"), counter).ok());
    ASSERT_TRUE(legacy.add_document(*parse_json(R"({"_id": "fine", "v": [1, 2]})"), counter).ok());
    ASSERT_TRUE(writer.storage().write_segment(legacy.segment_id(), *legacy.finish()).ok());
    ASSERT_TRUE(writer.commit().ok());
  }
  // A second segment, so that `force_merge(1)` has two segments to combine.
  ASSERT_TRUE(engine.add(*parse_json(R"({"_id": "later", "v": [0, 1]})")).ok());
  ASSERT_TRUE(engine.force_merge(1).ok());
  auto snapshot = *engine.snapshot();
  ASSERT_EQ(snapshot->segments.size(), 1u);
  const SegmentReader& merged = *snapshot->segments[0];
  // All three documents survive, but only "fine" and "later" carry vectors, so a k = 10 search
  // finds two.
  EXPECT_EQ(merged.doc_count(), 3u);
  auto graph = *merged.vectors(merged.field_id("v")->field_id);
  ASSERT_TRUE(graph);
  EXPECT_EQ(knn_search(*graph, std::vector<float>{1, 2}, 10, 10).size(), 2u);
}

}  // namespace
}  // namespace kesa
