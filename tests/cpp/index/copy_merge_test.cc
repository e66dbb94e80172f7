// The merge that copies postings, norms, columns and sources must write exactly the bytes the
// re-indexing merge writes for the same inputs, and fall back to re-indexing where it cannot.
#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_support.h"
#include "kesa/analysis/registry.h"
#include "kesa/index/index_writer.h"
#include "kesa/index/segment_merger.h"
#include "kesa/segment/builder.h"
#include "kesa/segment/format.h"
#include "test_support.h"

namespace kesa {
namespace {

using testing::json;

// Segments in memory: committed ones can be read, writes are kept apart so that a test sees
// exactly what a merge wrote.
class MemoryStorage : public Storage {
 public:
  // Each write goes to `written` under its id, replacing earlier bytes. read_segment only sees
  // `committed`, so a merge never reads its own output.
  Result<void> write_segment(uint64_t id, std::span<const uint8_t> bytes) override {
    written[id] = Bytes(bytes.begin(), bytes.end());
    return {};
  }
  Result<Bytes> read_segment(uint64_t id) const override {
    auto it = committed.find(id);
    // An id that is not committed reads as index corruption.
    if (it == committed.end()) return Error::index_corrupted("no segment " + std::to_string(id));
    return it->second;
  }
  // Commit does nothing, so whatever the merge wrote stays in `written` for the test to compare.
  Result<void> commit() override { return {}; }
  Result<bool> pending_commit_fits() const override { return true; }
  const std::vector<SegmentEntry>& segments() const override { return entries_; }
  uint64_t generation() const override { return 0; }
  void set_metadata(Bytes metadata) override { metadata_ = std::move(metadata); }
  const Bytes& metadata() const override { return metadata_; }
  // Only pending writes can be removed; committed inputs stay.
  void remove_segments(std::span<const uint64_t> ids) override {
    for (uint64_t id : ids) written.erase(id);
  }
  // Dropping every pending write lets a failed merge leave `written` empty, which the corruption
  // test checks.
  void rollback() override { written.clear(); }
  const FileHeader& header() const override { return header_; }

  std::map<uint64_t, Bytes> committed;
  std::map<uint64_t, Bytes> written;

 private:
  std::vector<SegmentEntry> entries_;
  Bytes metadata_;
  FileHeader header_;
};

// Every output segment gets this one id, so the re-indexing merge and the copying merge write
// under the same id and their bytes can be compared id by id.
constexpr uint64_t kOutputId = 900;

// Everything a merge reads. `ids` holds the input segment ids in build order, and a Deletion's
// batch indexes into it.
struct Inputs {
  Mapping mapping;
  AnalyzerRegistry analyzers;
  MemoryStorage storage;
  DeletionSet deletions;
  std::vector<uint64_t> ids;
};

// One segment per batch, ids 1, 2, ...; generated ids continue from one batch to the next. The
// first batch is written under `first_mapping` when one is given.
void build_inputs(Inputs& in, const std::vector<std::vector<std::string>>& batches,
                  const Mapping* first_mapping = nullptr) {
  uint64_t counter = 0;
  for (const auto& batch : batches) {
    // Batches become segments 1, 2, 3, ... in order.
    const uint64_t id = in.ids.size() + 1;
    // The override applies only to segment 1, so a later segment can carry a field the first
    // segment never mapped.
    const Mapping& mapping = id == 1 && first_mapping ? *first_mapping : in.mapping;
    SegmentBuilder builder(id, mapping, in.analyzers);
    for (const std::string& document : batch) {
      auto added = builder.add_document(json(document), counter);
      ASSERT_TRUE(added.ok()) << added.error().display() << document;
    }
    auto bytes = builder.finish();
    ASSERT_TRUE(bytes.ok()) << bytes.error().display();
    // Inputs go into `committed`, where the merge can read them.
    in.storage.committed[id] = std::move(bytes).value();
    in.ids.push_back(id);
  }
}

Result<MergeDocMap> merge(Inputs& in, MergeMethod method) {
  // Each call starts the counter at 1000, so both merge methods see the same starting value;
  // otherwise output bytes that depend on it could differ.
  uint64_t counter = 1000;
  // The id allocator always returns kOutputId.
  const MergeInputs inputs{in.storage, in.mapping, in.analyzers, in.deletions,
                           [] { return kOutputId; }, counter, method};
  return write_merged_segments(inputs, in.ids);
}

// A deletion addresses a document by batch index and document number within that batch's segment.
struct Deletion {
  size_t batch;
  uint32_t doc;
};

struct CopyCase {
  const char* name;
  const char* mapping;
  std::vector<std::vector<std::string>> batches;
  std::vector<Deletion> deletions;
  // Fallback cases still expect the same bytes; only the reported method differs.
  bool copies;  // false: the merge must re-index instead
  const char* first_mapping = nullptr;  // the mapping the first batch was written under
};

// Covers copy_to into text and keyword fields, multi-fields, every scalar type used here,
// token_count, and a keyword field that is not indexed.
constexpr const char* kRichMapping = R"({"properties": {
    "title": {"type": "text", "copy_to": ["all", "labels"]},
    "body": {"type": "text", "fields": {"raw": {"type": "keyword"},
                                        "words": {"type": "text", "analyzer": "whitespace"}}},
    "tag": {"type": "keyword", "copy_to": "all"},
    "all": {"type": "text"},
    "labels": {"type": "keyword"},
    "n": {"type": "long"}, "i": {"type": "integer"},
    "price": {"type": "double"}, "ratio": {"type": "float"},
    "when": {"type": "date"}, "ok": {"type": "boolean"}, "addr": {"type": "ip"},
    "words": {"type": "token_count"},
    "hidden": {"type": "keyword", "index": false}}})";

// Documents vary with i. i%3 chooses a string _id, a numeric _id or none. "ratio" is absent when
// i%4 is 0 and "ok" when i%5 is 0. For example, i=4 gets _id 4, n=16 and ratio 1e-4. Each document
// also carries an empty title string, non-ASCII text, a number inside a keyword array and an
// unmapped object.
std::vector<std::string> rich_batch(int first, int count) {
  std::vector<std::string> docs;
  for (int i = first; i < first + count; ++i) {
    const std::string n = std::to_string(i);
    std::string doc = "{";
    // Given, numeric (generated) and absent (generated) ids.
    if (i % 3 == 0) doc += R"("_id": "doc-)" + n + R"(", )";
    if (i % 3 == 1) doc += R"("_id": )" + n + ", ";
    doc += R"("title": ["The quick fox )" + n + R"(", "jumps over", "", "the lazy dog"], )";
    doc += R"("body": "Ünïcödé text with repeated words words words and )" + n + R"(", )";
    doc += R"("tag": [")" + std::string(i % 2 ? "odd" : "even") + R"(", "t)" + n + R"(", 7], )";
    doc += R"("n": )" + std::to_string(int64_t{1} << (i % 40)) + ", ";
    doc += R"("i": ")" + std::to_string(-i) + R"(", )";
    doc += R"("price": )" + std::to_string(i * 0.1) + ", ";
    if (i % 4 != 0) doc += R"("ratio": 1e-)" + std::to_string(i % 9) + ", ";
    doc += R"("when": "2024-02-)" + std::to_string(10 + i % 18) + R"(T10:00:00Z", )";
    if (i % 5 != 0) doc += R"("ok": )" + std::string(i % 2 ? "true" : "false") + ", ";
    doc += R"("addr": ["10.0.0.)" + std::to_string(i % 250) + R"(", "::1"], )";
    doc += R"("words": "one two three", "hidden": "h)" + n + R"(", "unmapped": {"x": 1}})";
    docs.push_back(doc);
  }
  return docs;
}

TEST(CopyMerge, WritesTheSameBytesAsReindexing) {
  // 300 documents in one segment give term lists long enough to span more than one posting block.
  std::vector<std::string> many = rich_batch(0, 300);  // more than one posting block
  const CopyCase cases[] = {
      {"one input, nothing deleted", kRichMapping, {rich_batch(0, 7)}, {}, true},
      {"several inputs with deletions",
       kRichMapping,
       {rich_batch(0, 5), rich_batch(5, 6), rich_batch(11, 4)},
       {{0, 0}, {1, 2}, {1, 5}, {2, 3}},
       true},
      {"an input wholly deleted", kRichMapping,
       {rich_batch(0, 3), rich_batch(3, 2), rich_batch(5, 3)}, {{1, 0}, {1, 1}}, true},
      {"long lists", kRichMapping, {many, rich_batch(300, 40)}, {{0, 1}, {0, 200}}, true},
      {"a term only in deleted documents", R"({"properties": {"t": {"type": "text"},
          "k": {"type": "keyword"}}})",
       {{R"({"t": "a b", "k": "x"})", R"({"t": "c", "k": "gone"})"},
        {R"({"t": "a", "k": "x"})"}},
       {{0, 1}},
       true},
      {"a keyword field missing from an input", R"({"properties": {"t": {"type": "text"},
          "k": {"type": "keyword"}}})",
       {{R"({"t": "a", "k": "x"})"}, {R"({"t": "b"})"}}, {}, true},
      {"numbers, -0 and large values", R"({"properties": {"d": {"type": "double"},
          "l": {"type": "long"}}})",
       {{R"({"d": -0.0, "l": -9223372036854775808})", R"({"d": 1.5e300, "l": 9223372036854775807})"},
        {R"({"d": 0.1, "l": 0})", R"({"l": 3})"}},
       {},
       true},
      // Fallbacks: the merge re-indexes, and still writes the same bytes.
      {"a text field missing from an input", R"({"properties": {"t": {"type": "text"},
          "u": {"type": "text"}}})",
       {{R"({"t": "a", "u": "x"})"}, {R"({"t": "b"})"}}, {}, false},
      {"a double column of constant zero", R"({"properties": {"d": {"type": "double"}}})",
       {{R"({"d": 0.0})", R"({"d": -0.0})"}, {R"({"d": 2.5})"}}, {}, false},
      {"an input written before a field was mapped",
       R"({"properties": {"t": {"type": "text"}, "u": {"type": "keyword"}}})",
       {{R"({"t": "a", "u": "x"})"}, {R"({"t": "b", "u": "y"})"}},
       {},
       false,
       R"({"properties": {"t": {"type": "text"}}})"},
      // A term longer than a term can be is not indexed, but still counts in the norms.
      {"a keyword section missing where a long value was", R"({"properties": {
          "k": {"type": "keyword"}}})",
       {{R"({"k": "x"})"}, {R"({"k": ")" + std::string(70000, 'y') + R"("})"}}, {}, false},
      {"nested documents", R"({"properties": {"items": {"type": "nested"},
          "items.name": {"type": "keyword"}}})",
       {{R"({"items": [{"name": "a"}, {"name": "b"}]})"}, {R"({"items": [{"name": "c"}]})"}},
       {{0, 0}},
       false},
      {"geo points", R"({"properties": {"at": {"type": "geo_point"}}})",
       {{R"({"at": [1.5, 2.5]})"}, {R"({"at": {"lat": 3, "lon": 4}})"}}, {}, false},
      {"vectors", R"({"properties": {"v": {"type": "dense_vector", "dims": 2}}})",
       {{R"({"v": [1, 2]})"}, {R"({"v": [3, 4]})"}}, {}, false},
  };
  for (const CopyCase& c : cases) {
    SCOPED_TRACE(c.name);
    Inputs in;
    in.mapping = testing::mapping_of(c.mapping);
    // The id field is added before building, so the input segments and the merge use the same
    // mapping.
    in.mapping.ensure_id_field();
    std::optional<Mapping> first;
    if (c.first_mapping) {
      first = testing::mapping_of(c.first_mapping);
      first->ensure_id_field();
    }
    build_inputs(in, c.batches, first ? &*first : nullptr);
    // Each deletion is keyed by the segment id built for its batch.
    for (const Deletion& d : c.deletions) in.deletions.insert(in.ids[d.batch], d.doc);

    auto reindexed = merge(in, MergeMethod::kReindex);
    ASSERT_TRUE(reindexed.ok()) << reindexed.error().display();
    // The re-indexing method must never report that it copied.
    EXPECT_FALSE(reindexed->copied);
    // The re-indexed output is moved aside as the reference. It is then cleared, because a
    // moved-from map has no guaranteed contents.
    const std::map<uint64_t, Bytes> expected = std::move(in.storage.written);
    in.storage.written.clear();

    auto copied = merge(in, MergeMethod::kCopy);
    ASSERT_TRUE(copied.ok()) << copied.error().display();
    // `copied` reports which path the copy method actually took, so the fallback cases are checked
    // here.
    EXPECT_EQ(copied->copied, c.copies);
    EXPECT_EQ(copied->outputs, reindexed->outputs);
    EXPECT_EQ(copied->output_doc_counts, reindexed->output_doc_counts);
    EXPECT_EQ(copied->inputs, reindexed->inputs);
    // Both merges must produce the same set of output ids with identical bytes.
    ASSERT_EQ(in.storage.written.size(), expected.size());
    for (const auto& [id, bytes] : expected) {
      ASSERT_TRUE(in.storage.written.count(id));
      EXPECT_TRUE(in.storage.written[id] == bytes) << "segment " << id << " differs";
    }
  }
}

// A copy that cannot stand is not written: the merge reports the input's corruption and
// leaves nothing pending.
TEST(CopyMerge, CorruptInputsFailTheMerge) {
  // Changes the first byte of the first match of `needle`, then reseals so the checksum still
  // passes and the damage is only found while decoding. The ASSERT inside returns from the lambda
  // only.
  const auto damage = [](Bytes& segment, const std::string& needle, char replacement) {
    auto at = std::search(segment.begin(), segment.end(), needle.begin(), needle.end());
    ASSERT_NE(at, segment.end());
    *at = static_cast<uint8_t>(replacement);
    testing::reseal_segment(segment);
  };
  struct Case {
    const char* name;
    std::function<void(Bytes&)> corrupt;
    const char* message;
  };
  // The first case turns the '{' opening "b"'s source into '['. The second flips a bit near the
  // end without resealing, so the checksum catches it.
  const Case cases[] = {
      {"a source that is not an object",
       [&](Bytes& s) { damage(s, R"({"_id":"b")", '['); }, "stored source unreadable"},
      {"a stored byte changed without resealing",
       [](Bytes& s) { s[s.size() - 3] ^= 0x40; }, "checksum"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inputs in;
    in.mapping = testing::mapping_of(R"({"properties": {"t": {"type": "text"}}})");
    in.mapping.ensure_id_field();
    build_inputs(in, {{R"({"_id": "a", "t": "x"})"}, {R"({"_id": "b", "t": "y"})"}});
    // Only segment 2, the second input, is damaged; segment 1 stays sound.
    c.corrupt(in.storage.committed[2]);
    auto merged = merge(in, MergeMethod::kCopy);
    ASSERT_FALSE(merged.ok());
    EXPECT_EQ(merged.error().kind(), ErrorKind::kIndexCorrupted);
    EXPECT_NE(merged.error().message().find(c.message), std::string::npos)
        << merged.error().display();
    // After the failure nothing may remain pending in storage.
    EXPECT_TRUE(in.storage.written.empty());
  }
}

// Through the engine: a damaged term list fails the merge with the corruption error and leaves
// the committed segments as they were; once the damaged segment is gone the index merges again.
TEST(CopyMerge, ADamagedTermListLeavesTheCommittedSegments) {
  testing::FaultFileSystem fs;
  auto engine = testing::create_engine(fs, "/copy.kesa", R"({"properties": {
      "t": {"type": "text"}, "k": {"type": "keyword"}}})");
  ASSERT_NE(engine, nullptr);
  for (const char* doc : {R"({"_id": "a", "t": "x y", "k": "1"})", R"({"_id": "b", "t": "y"})"}) {
    ASSERT_TRUE(engine->add(json(doc)).ok());
  }
  IndexWriter& writer = testing::writer_of(*engine);
  Storage& storage = writer.storage();
  // Reserves a segment id from the writer, so the hand-built segment cannot collide with the
  // engine's own ids.
  const uint64_t damaged = writer.take_segment_id();
  {
    SegmentBuilder builder(damaged, writer.mapping(), *writer.analyzers());
    uint64_t counter = 1;
    ASSERT_TRUE(builder.add_document(json(R"({"t": "zebra"})"), counter).ok());
    Bytes bytes = std::move(builder.finish()).value();
    // The first copy of the term is the dictionary's (the inverted index precedes the sources).
    const std::string term = "zebra";
    auto at = std::search(bytes.begin(), bytes.end(), term.begin(), term.end());
    ASSERT_NE(at, bytes.end());
    *at = 0xFF;
    testing::reseal_segment(bytes);
    ASSERT_TRUE(storage.write_segment(damaged, bytes).ok());
    // The damaged segment is committed next to the engine's segments, giving three in total, as
    // checked below.
    ASSERT_TRUE(storage.commit().ok());
  }
  // The generation is recorded to show that the failed merge committed nothing.
  const uint64_t generation = storage.generation();
  const Result<void> merged = engine->force_merge(1);
  ASSERT_FALSE(merged.ok());
  EXPECT_EQ(merged.error().kind(), ErrorKind::kIndexCorrupted) << merged.error().display();
  EXPECT_NE(merged.error().message().find("invalid UTF-8"), std::string::npos);
  EXPECT_EQ(storage.generation(), generation);
  EXPECT_EQ(storage.segments().size(), 3u);

  // Once the damaged segment is removed and that removal committed, only sound segments remain and
  // the merge down to one succeeds.
  storage.remove_segments(std::span<const uint64_t>(&damaged, 1));
  ASSERT_TRUE(storage.commit().ok());
  ASSERT_TRUE(engine->force_merge(1).ok());
  EXPECT_EQ(storage.segments().size(), 1u);
  // Both documents contain "y", and only "a" has k "1", so both merged documents must remain
  // searchable.
  EXPECT_EQ(*engine->count(json(R"({"match": {"t": "y"}})")), 2u);
  EXPECT_EQ(*engine->count(json(R"({"term": {"k": "1"}})")), 1u);
}

}  // namespace
}  // namespace kesa
