// Vectors through the segment builder and reader: node numbers equal document numbers, rejected
// vectors leave nothing behind, and the reader's decoded graphs are shared.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "kesa/core/json.h"
#include "kesa/segment/builder.h"
#include "kesa/segment/reader.h"
#include "kesa/vector/vectors_component.h"
#include "vector_test_util.h"

namespace kesa {
namespace {

using namespace testing_vectors;

// A parse failure becomes a test failure and yields a default `Value`, so the test goes on.
Value json(std::string_view text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? std::move(parsed).value() : Value();
}

std::string vector_json(std::span<const float> v) {
  Array array;
  for (float x : v) array.emplace_back(static_cast<double>(x));
  return to_json(Value(std::move(array)));
}

// Owns a mapping, analyzers and an id counter for one builder. `finish` turns the built bytes into
// a reader, the way a search would see the segment.
class Segment {
 public:
  explicit Segment(std::string_view mapping_json) {
    mapping_ = std::move(parse_mapping(json(mapping_json))).value();
    // This must run before the builder is made from `mapping_`.
    mapping_.ensure_id_field();
    builder_ = std::make_unique<SegmentBuilder>(1, mapping_, analyzers_);
  }

  SegmentBuilder& builder() { return *builder_; }
  // The same counter is passed to every add. The rejection test shows it advances only when a
  // document is accepted.
  Result<uint64_t> add(std::string_view document) {
    return builder_->add_document(json(document), counter_);
  }
  uint64_t counter() const { return counter_; }

  std::shared_ptr<SegmentReader> finish() {
    auto bytes = builder_->finish();
    EXPECT_TRUE(bytes.ok());
    auto reader = SegmentReader::open(std::move(bytes).value());
    EXPECT_TRUE(reader.ok());
    return std::move(reader).value();
  }

 private:
  Mapping mapping_;
  AnalyzerRegistry analyzers_;
  std::unique_ptr<SegmentBuilder> builder_;
  uint64_t counter_ = 0;
};

// A failed lookup is reported and gives nullptr. A field without a graph also gives nullptr.
std::shared_ptr<const GraphReader> graph_of(const SegmentReader& reader, std::string_view field) {
  auto graph = reader.vectors(reader.field_id(field)->field_id);
  EXPECT_TRUE(graph.ok()) << graph.error().display();
  return graph.ok() ? *graph : nullptr;
}

// Vectors on every third document only, with nested children between: a search never returns
// a document without a vector, and each hit's node is the document that holds that vector.
TEST(VectorSegment, NodesAreDocumentNumbersWhenFewDocumentsHaveVectors) {
  Segment segment(R"({"properties": {"v": {"type": "dense_vector", "dims": 8},
      "kids": {"type": "nested"}, "kids.n": {"type": "keyword"}}})");
  const uint32_t dims = 8;
  const std::vector<float> vectors = random_vectors(900, dims, 31);
  std::map<uint32_t, uint32_t> vector_of_doc;  // document number -> row in `vectors`
  for (uint32_t i = 0; i < 900; ++i) {
    // Nested children take document numbers too, so the number is read before each add and differs
    // from i.
    const uint32_t doc = segment.builder().doc_count();
    std::string document = R"({"_id": "d)" + std::to_string(i) + "\"";
    if (i % 3 == 0) {
      document += R"(, "v": )" + vector_json(row(vectors, dims, i));
      vector_of_doc[doc] = i;
    }
    if (i % 4 == 1) document += R"(, "kids": [{"n": "a"}, {"n": "b"}])";
    ASSERT_TRUE(segment.add(document + "}").ok());
  }
  auto reader = segment.finish();
  auto graph = graph_of(*reader, "v");
  ASSERT_TRUE(graph);
  // There is one node per document number up to the last document with a vector. Documents without
  // a vector and nested children become placeholders.
  EXPECT_EQ(graph->node_count(), vector_of_doc.rbegin()->first + 1);
  EXPECT_LE(graph->node_count(), reader->doc_count());

  for (const auto& [doc, i] : vector_of_doc) {
    const auto stored = graph->vector(doc);
    ASSERT_TRUE(std::equal(stored.begin(), stored.end(), row(vectors, dims, i).begin()));
  }
  const std::vector<float> queries = random_vectors(100, dims, 32);
  for (uint32_t q = 0; q < 100; ++q) {
    for (const Neighbour& hit : knn_search(*graph, row(queries, dims, q), 10, 40)) {
      // Placeholders and nested children must never come back as hits.
      ASSERT_TRUE(vector_of_doc.count(hit.node)) << "document " << hit.node << " has no vector";
      ASSERT_TRUE(reader->is_root(hit.node));
      const auto expected = row(vectors, dims, vector_of_doc[hit.node]);
      // Each hit's distance equals `vector_distance` on the original row, not an approximation.
      EXPECT_EQ(hit.distance, vector_distance(Metric::kCosine, row(queries, dims, q), expected));
    }
  }
  for (const auto& [doc, i] : vector_of_doc) {
    // Documents whose i is a multiple of 30 are searched for their own vector and must come first
    // at distance 0.
    if (i % 30 != 0) continue;
    const auto hits = knn_search(*graph, row(vectors, dims, i), 1, 50);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].node, doc);
    EXPECT_EQ(hits[0].distance, 0.0f);
  }
}

// A rejected document changes nothing: no node, no document number, no generated id.
TEST(VectorSegment, VectorsOfTheWrongShapeRejectTheDocument) {
  Segment segment(R"({"properties": {"a": {"type": "dense_vector", "dims": 2},
      "v": {"type": "dense_vector", "dims": 3}}})");
  // One good document first, so the document count and counter are both 1 before the rejections.
  ASSERT_TRUE(segment.add(R"({"v": [1, 2, 3]})").ok());
  struct Case {
    const char* document;
    const char* message;
  };
  // The "x" case reports 2 elements because non-numeric elements are skipped before the length is
  // checked. 1e39 is beyond the float range.
  const Case cases[] = {
      {R"({"v": [1, 2]})",
       "invalid query: dense_vector field \"v\" has dims 3, got a vector of 2 elements"},
      {R"({"v": [1, 2, 3, 4]})",
       "invalid query: dense_vector field \"v\" has dims 3, got a vector of 4 elements"},
      {R"({"v": [1, "x", 2]})",
       "invalid query: dense_vector field \"v\" has dims 3, got a vector of 2 elements"},
      // The first field's vector is fine; the document still leaves no trace in its graph.
      {R"({"a": [1, 1], "v": [1]})",
       "invalid query: dense_vector field \"v\" has dims 3, got a vector of 1 elements"},
      {R"({"v": [1e39, 0, 0]})",
       "invalid query: dense_vector field \"v\": every element must be a finite 32-bit float"},
  };
  for (const Case& c : cases) {
    auto added = segment.add(c.document);
    ASSERT_FALSE(added.ok()) << c.document;
    EXPECT_EQ(added.error().display(), c.message);
    // Each rejection leaves the document count and counter at 1.
    EXPECT_EQ(segment.builder().doc_count(), 1u);
    EXPECT_EQ(segment.counter(), 1u);
  }
  ASSERT_TRUE(segment.add(R"({"a": [0, 1], "v": [4, 5, 6]})").ok());
  auto reader = segment.finish();
  EXPECT_EQ(reader->doc_count(), 2u);
  auto v = graph_of(*reader, "v");
  // The second accepted document becomes document 1, so `v` has two nodes.
  ASSERT_EQ(v->node_count(), 2u);
  EXPECT_EQ(v->vector(1), (std::vector<float>{4, 5, 6}));
  auto a = graph_of(*reader, "a");
  ASSERT_EQ(a->node_count(), 2u);  // a placeholder for document 0, then document 1
  EXPECT_EQ(a->vector(1), (std::vector<float>{0, 1}));
  // The entry is the first real vector, not the placeholder.
  EXPECT_EQ(a->entry(), 1u);
  // The stored source is the accepted document in compact JSON.
  EXPECT_EQ(**reader->get_source(1), R"({"a":[0,1],"v":[4,5,6]})");
}

// Non-numeric elements are skipped; a value without numbers is no vector and no error.
TEST(VectorSegment, ValuesWithoutNumbersAreNoVector) {
  Segment segment(R"({"properties": {"v": {"type": "dense_vector", "dims": 3}}})");
  const char* documents[] = {
      R"({"v": ["a"]})", R"({"v": []})", R"({"v": 5})", R"({"v": "1,2,3"})",
      R"({"v": {"x": [1, 2, 3]}})", R"({"v": null})", R"({"v": [1, "x", 2, null, true, 3]})",
      R"({"v": [[1, 2, 3]]})"};
  // None of these documents fails. Only the last yields a vector: [1, 2, 3], after "x", null and
  // true are dropped. Nested arrays, objects, strings and scalars give no vector.
  for (const char* document : documents) ASSERT_TRUE(segment.add(document).ok()) << document;
  auto reader = segment.finish();
  auto graph = graph_of(*reader, "v");
  ASSERT_TRUE(graph);
  // Placeholders fill documents 0 to 5, and document 6 holds the only vector and the entry.
  EXPECT_EQ(graph->node_count(), 7u);
  EXPECT_EQ(graph->entry(), 6u);
  EXPECT_EQ(graph->vector(6), (std::vector<float>{1, 2, 3}));
  const auto hits = knn_search(*graph, std::vector<float>{1, 2, 3}, 10, 10);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].node, 6u);
}

TEST(VectorSegment, FieldsWithoutGraphHaveNoEntry) {
  const char* mapping = R"({"properties": {"zero": {"type": "dense_vector"},
      "unused": {"type": "dense_vector", "dims": 2}, "v": {"type": "dense_vector", "dims": 2}}})";
  {
    // dims 0: the vectors are not indexed, and a segment without vectors has no component.
    Segment segment(mapping);
    ASSERT_TRUE(segment.add(R"({"zero": [1, 2, 3]})").ok());
    auto reader = segment.finish();
    EXPECT_FALSE(reader->header().find(ComponentType::kVectors));
    // Neither field has a graph, because the segment has no vectors component at all.
    EXPECT_EQ(graph_of(*reader, "zero"), nullptr);
    EXPECT_EQ(graph_of(*reader, "v"), nullptr);
  }
  Segment segment(mapping);
  ASSERT_TRUE(segment.add(R"({"zero": [1, 2, 3], "v": [1, 0]})").ok());
  auto reader = segment.finish();
  ASSERT_TRUE(reader->header().find(ComponentType::kVectors));
  EXPECT_EQ(graph_of(*reader, "zero"), nullptr);
  EXPECT_EQ(graph_of(*reader, "unused"), nullptr);
  EXPECT_NE(graph_of(*reader, "v"), nullptr);
  // An unknown field id gives an ok result holding nullptr, not an error.
  EXPECT_EQ(*reader->vectors(999), nullptr);
}

// Merges re-add stored sources accepted earlier; a vector the checks refuse then stays out of
// the graph instead of failing the merge.
TEST(VectorSegment, SkippingInvalidVectorsKeepsTheDocument) {
  Segment segment(R"({"properties": {"v": {"type": "dense_vector", "dims": 3}}})");
  // In this mode the short vector is dropped but its document is kept, leaving placeholder node 0.
  segment.builder().skip_invalid_vectors();
  ASSERT_TRUE(segment.add(R"({"v": [1, 2]})").ok());
  ASSERT_TRUE(segment.add(R"({"v": [1, 2, 3]})").ok());
  auto reader = segment.finish();
  EXPECT_EQ(reader->doc_count(), 2u);
  auto graph = graph_of(*reader, "v");
  EXPECT_EQ(graph->node_count(), 2u);
  // The entry moves to the only real vector.
  EXPECT_EQ(graph->entry(), 1u);
}

TEST(VectorSegment, DecodedOnceAndSharedByConcurrentSearches) {
  Segment segment(R"({"properties": {"v": {"type": "dense_vector", "dims": 16}}})");
  const std::vector<float> vectors = random_vectors(2000, 16, 33);
  for (uint32_t i = 0; i < 2000; ++i) {
    ASSERT_TRUE(segment.add(R"({"v": )" + vector_json(row(vectors, 16, i)) + "}").ok());
  }
  auto reader = segment.finish();
  const uint16_t field = reader->field_id("v")->field_id;
  const std::vector<float> queries = random_vectors(64, 16, 34);
  // Each call fetches the graph from the reader itself, so the four threads all ask for it at
  // once.
  const auto search_all = [&](std::vector<std::vector<Neighbour>>& out) {
    auto graph = reader->vectors(field);
    ASSERT_TRUE(graph.ok() && *graph);
    for (uint32_t q = 0; q < 64; ++q) {
      out.push_back(knn_search(**graph, row(queries, 16, q), 10, 64));
    }
  };
  std::vector<std::vector<std::vector<Neighbour>>> results(4);
  {
    std::vector<std::thread> threads;
    for (auto& out : results) threads.emplace_back([&] { search_all(out); });
    for (auto& thread : threads) thread.join();
  }
  std::vector<std::vector<Neighbour>> alone;
  search_all(alone);
  // Every thread's results must equal a lone run's results.
  for (const auto& out : results) EXPECT_EQ(out, alone);
  // Two calls return the same pointer, so the graph is decoded once and then shared.
  EXPECT_EQ(reader->vectors(field)->get(), reader->vectors(field)->get());
}

// Node numbers are document numbers, so a graph with more nodes than the segment has documents
// is damage, as is a vectors entry that runs past its component.
TEST(VectorSegment, GraphsThatDoNotFitTheSegmentAreCorruption) {
  // Three inserted vectors make three nodes, encoded as the payload for field 0.
  GraphBuilder graph(2);
  for (int i = 0; i < 3; ++i) graph.insert(std::vector<float>{1, static_cast<float>(i)});
  std::vector<VectorPayload> entries;
  entries.push_back(VectorPayload{0, std::move(encode_vectors(graph)).value()});
  const Bytes component = encode_vectors_component(entries);
  const std::vector<FieldRecord> fields{{0, "v", FieldType::kDenseVector, 0}};
  // With 3 documents the graph fits. With 2, node 2 has no document, which must be reported as
  // corruption.
  for (uint32_t doc_count : {3u, 2u}) {
    const Bytes bytes =
        encode_segment(1, doc_count, fields, std::nullopt, {{ComponentType::kVectors, component}});
    auto reader = std::move(SegmentReader::open(bytes)).value();
    auto decoded = reader->vectors(0);
    if (doc_count == 3) {
      ASSERT_TRUE(decoded.ok());
      EXPECT_EQ((*decoded)->node_count(), 3u);
    } else {
      ASSERT_FALSE(decoded.ok());
      EXPECT_EQ(decoded.error().kind(), ErrorKind::kIndexCorrupted);
    }
  }
  // Cutting at 1 byte, at 5 bytes or one byte short of the end must each fail as corruption, not
  // read past the component.
  for (size_t cut : {size_t{1}, size_t{5}, component.size() - 1}) {
    const Bytes truncated(component.begin(), component.begin() + static_cast<long>(cut));
    const Bytes bytes =
        encode_segment(1, 3, fields, std::nullopt, {{ComponentType::kVectors, truncated}});
    auto decoded = std::move(SegmentReader::open(bytes)).value()->vectors(0);
    ASSERT_FALSE(decoded.ok()) << cut;
    EXPECT_EQ(decoded.error().kind(), ErrorKind::kIndexCorrupted);
  }
}

}  // namespace
}  // namespace kesa
