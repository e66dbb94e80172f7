#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_support.h"
#include "kesa/analysis/registry.h"
#include "kesa/core/json.h"
#include "kesa/index/index_engine.h"
#include "kesa/index/index_writer.h"
#include "kesa/index/merge_policy.h"
#include "kesa/segment/builder.h"
#include "kesa/segment/format.h"
#include "kesa/storage/single_file.h"

namespace kesa {
namespace {

using testing::FaultFileSystem;
using testing::writer_of;

// ---------------------------------------------------------------------------------------------
// Policy

constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

struct PolicyCase {
  const char* name;
  std::vector<SegmentDescriptor> segments;  // directory order
  std::optional<std::vector<uint64_t>> expected;
};

// `lengths[i]` is the byte length of segment id i + 1, without deletions.
std::vector<SegmentDescriptor> sized(std::vector<uint64_t> lengths) {
  std::vector<SegmentDescriptor> out;
  for (size_t i = 0; i < lengths.size(); ++i) out.push_back({i + 1, lengths[i], 0, 0});
  return out;
}

TEST(MergePolicy, SelectsTheCheapestWindow) {
  std::vector<SegmentDescriptor> with_deletions = sized({10, 20, 30, 40, 50});
  with_deletions[3].doc_count = 10;
  with_deletions[3].deleted_count = 8;
  std::vector<SegmentDescriptor> deletions_of_empty = sized({10, 20});
  deletions_of_empty[0].deleted_count = 3;  // no documents: ratio 0
  std::vector<SegmentDescriptor> heavy_deletions = sized({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  heavy_deletions[6].doc_count = 4;
  heavy_deletions[6].deleted_count = 4;
  // Ratios 1, 0, 1 for the three smallest: the three together (mean 2/3) beat every pair.
  std::vector<SegmentDescriptor> longer_window = sized({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  longer_window[0] = {1, 1, 5, 5};
  longer_window[2] = {3, 3, 5, 5};

  const PolicyCase cases[] = {
      {"none", {}, std::nullopt},
      {"one segment", sized({5}), std::nullopt},
      {"ten without deletions", sized({9, 8, 7, 6, 5, 4, 3, 2, 1, 10}), std::nullopt},
      {"eleven: the two smallest, ids ascending", sized({9, 8, 7, 6, 5, 4, 3, 2, 1, 10, 1}),
       std::vector<uint64_t>{9, 11}},
      {"equal lengths keep directory order", sized({5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5}),
       std::vector<uint64_t>{1, 2}},
      // Mean deletion ratio 0.4 of (30, 40) beats the plain two smallest; (40, 50) scores the
      // same and is found later.
      {"few segments, one with deletions", with_deletions, std::vector<uint64_t>{3, 4}},
      {"deletions in a segment without documents", deletions_of_empty, std::nullopt},
      {"a fully deleted segment wins", heavy_deletions, std::vector<uint64_t>{6, 7}},
      {"a longer window", longer_window, std::vector<uint64_t>{1, 2, 3}},
      {"over the byte bound", sized({3 * kGiB, 3 * kGiB, 4 * kGiB, 5 * kGiB, 6 * kGiB, 7 * kGiB,
                                     8 * kGiB, 9 * kGiB, 10 * kGiB, 11 * kGiB, 12 * kGiB}),
       std::nullopt},
      {"exactly at the byte bound", sized({2 * kGiB, 3 * kGiB, 4 * kGiB, 4 * kGiB, 4 * kGiB,
                                           4 * kGiB, 4 * kGiB, 4 * kGiB, 4 * kGiB, 4 * kGiB,
                                           4 * kGiB}),
       std::vector<uint64_t>{1, 2}},
      // Lengths from a damaged directory: the sums must not wrap around to small values.
      {"lengths near the integer limit", sized({kMax, kMax, kMax, kMax, kMax, kMax, kMax, kMax,
                                                kMax, kMax, kMax - 1}),
       std::nullopt},
      {"one huge, the rest small", sized({kMax, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}),
       std::vector<uint64_t>{2, 3}},
  };
  const MergePolicy policy;
  for (const PolicyCase& c : cases) {
    EXPECT_EQ(policy.select_merge(c.segments), c.expected) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// Merging through the engine

using testing::json;

constexpr const char* kPath = "/merge.kesa";
constexpr const char* kMapping = R"({"properties": {"title": {"type": "text"},
    "tag": {"type": "keyword"}, "items": {"type": "nested"}, "items.name": {"type": "keyword"}}})";

std::unique_ptr<IndexEngine> create(FaultFileSystem& fs, uint64_t budget = kDefaultMemoryBudget) {
  return testing::create_engine(fs, kPath, kMapping, budget);
}

std::unique_ptr<IndexEngine> reopen(FaultFileSystem& fs) {
  return testing::reopen_engine(fs, kPath);
}

std::vector<uint64_t> segment_ids(IndexEngine& engine) {
  std::vector<uint64_t> ids;
  auto snapshot = engine.snapshot();
  EXPECT_TRUE(snapshot.ok()) << snapshot.error().display();
  if (!snapshot.ok()) return ids;
  for (const auto& segment : (*snapshot)->segments) ids.push_back(segment->segment_id());
  return ids;
}

// What the snapshot holds, per live top-level document: _id -> stored source. Duplicated ids
// are kept apart by a counter suffix so that a document merged twice shows up.
struct Contents {
  std::multimap<std::string, std::string> sources;
  size_t children = 0;
};

Contents contents(IndexEngine& engine) {
  Contents out;
  auto snapshot = engine.snapshot();
  EXPECT_TRUE(snapshot.ok()) << snapshot.error().display();
  if (!snapshot.ok()) return out;
  for (const auto& segment : (*snapshot)->segments) {
    auto id_field = segment->field_id("_id");
    auto ids = *segment->column(id_field->field_id);
    for (uint32_t doc = 0; doc < segment->doc_count(); ++doc) {
      if ((*snapshot)->deletions.contains(segment->segment_id(), doc)) continue;
      if (!segment->is_root(doc)) {
        ++out.children;
        continue;
      }
      out.sources.emplace(std::string(*ids->get_string(doc)), **segment->get_source(doc));
    }
  }
  return out;
}

void add_all(IndexEngine& engine, int first, int count) {
  for (int i = first; i < first + count; ++i) {
    ASSERT_TRUE(engine.add(json(R"({"_id": "d)" + std::to_string(i) + R"(", "title": "t)" +
                                std::to_string(i) + "\"}"))
                    .ok());
  }
}

TEST(Merge, TheEleventhCommitMergesTheTwoSmallestSegments) {
  FaultFileSystem fs;
  auto engine = create(fs);
  add_all(*engine, 0, 10);
  EXPECT_EQ(segment_ids(*engine).size(), 10u);
  add_all(*engine, 10, 1);
  const std::vector<uint64_t> ids = segment_ids(*engine);
  ASSERT_EQ(ids.size(), 10u);
  // Ids 1 to 11 went to the documents' segments and 12 to the fresh builder; the merged
  // segment takes 13 and comes last.
  EXPECT_EQ(ids.back(), 13u);
  const Contents after = contents(*engine);
  EXPECT_EQ(after.sources.size(), 11u);
  for (int i = 0; i < 11; ++i) EXPECT_EQ(after.sources.count("d" + std::to_string(i)), 1u);
  EXPECT_EQ(contents(*reopen(fs)).sources, after.sources);
}

TEST(Merge, ForceMergeOfTwentyFiveSegmentsRunsThreeRounds) {
  FaultFileSystem fs;
  auto engine = create(fs, 0);
  std::vector<Value> documents;
  for (int i = 0; i < 26; ++i) {
    documents.push_back(json(R"({"title": "w)" + std::to_string(i) + "\"}"));
  }
  ASSERT_TRUE(engine->bulk(documents).ok());
  // 26 flushes, then the policy merged two of them.
  ASSERT_EQ(segment_ids(*engine).size(), 25u);
  const uint64_t version = engine->write_version();
  const Contents before = contents(*engine);
  const uint64_t next_id = segment_ids(*engine).back() + 1;

  ASSERT_TRUE(engine->force_merge(1).ok());
  // Rounds take ids next_id, +1, +2: 10 -> 1, 10 -> 1, then 5 plus the two merged -> 1.
  EXPECT_EQ(segment_ids(*engine), std::vector<uint64_t>{next_id + 2});
  EXPECT_EQ(engine->write_version(), version + 1);
  // Generated ids are kept, so the contents are identical.
  EXPECT_EQ(contents(*engine).sources, before.sources);
  EXPECT_EQ(contents(*reopen(fs)).sources, before.sources);
}

TEST(Merge, ForceMergeWithNothingToDoChangesNothing) {
  struct Case {
    int segments;
    uint64_t max_segments;
  };
  for (const Case c : {Case{1, 1}, Case{1, 0}, Case{0, 1}, Case{3, 3}, Case{3, 7}}) {
    FaultFileSystem fs;
    auto engine = create(fs);
    add_all(*engine, 0, c.segments);
    const std::vector<uint64_t> ids = segment_ids(*engine);
    const uint64_t generation = writer_of(*engine).storage().generation();
    ASSERT_TRUE(engine->force_merge(c.max_segments).ok());
    EXPECT_EQ(segment_ids(*engine), ids);
    EXPECT_EQ(writer_of(*engine).storage().generation(), generation) << c.segments;
  }
  // Zero counts as one.
  FaultFileSystem fs;
  auto engine = create(fs);
  add_all(*engine, 0, 3);
  ASSERT_TRUE(engine->force_merge(0).ok());
  EXPECT_EQ(segment_ids(*engine).size(), 1u);
}

TEST(Merge, KeepsIdsAndSourcesDropsDeletedDocumentsAndRegeneratesChildren) {
  FaultFileSystem fs;
  auto engine = create(fs);
  const char* documents[] = {
      R"({"_id": "explicit", "title": "a"})",
      R"({"title": "generated"})",
      R"({"_id": 5, "title": "numeric id member"})",
      R"({"_id": "parent", "items": [{"name": "x"}, {"name": "y"}, 3]})",
      R"({"_id": "gone", "items": [{"name": "z"}]})",
      R"({"_id": "0a", "title": "an explicit id that looks generated"})",
  };
  for (const char* document : documents) ASSERT_TRUE(engine->add(json(document)).ok());
  const Contents before = contents(*engine);
  ASSERT_EQ(before.children, 3u);

  // Delete "gone" (and with it its child) in its own segment.
  auto snapshot = *engine->snapshot();
  const SegmentReader& gone = *snapshot->segments[4];
  writer_of(*engine).mark_deleted(gone.segment_id(), 0);
  ASSERT_TRUE(engine->force_merge(1).ok());

  Contents expected = before;
  expected.sources.erase("gone");
  // Same _id (generated ones included: {"_id": 5} and the document without one) and the same
  // stored source for every surviving document; the children of "parent" were regenerated.
  const Contents after = contents(*engine);
  EXPECT_EQ(after.sources, expected.sources);
  EXPECT_EQ(after.children, 2u);
  // The entries of removed segments are dropped; the merged segment has none.
  EXPECT_TRUE(writer_of(*engine).deletions().empty());
  auto merged = *engine->snapshot();
  ASSERT_EQ(merged->segments.size(), 1u);
  EXPECT_EQ(merged->segments[0]->doc_count(), 5u + 2u);
  EXPECT_EQ(contents(*reopen(fs)).sources, expected.sources);
}

TEST(Merge, WhenNoDocumentSurvivesTheInputsAreRemovedAndNothingIsWritten) {
  FaultFileSystem fs;
  auto engine = create(fs);
  add_all(*engine, 0, 3);
  for (uint64_t id : segment_ids(*engine)) writer_of(*engine).mark_deleted(id, 0);
  ASSERT_TRUE(engine->force_merge(1).ok());
  EXPECT_TRUE(segment_ids(*engine).empty());
  EXPECT_TRUE(contents(*engine).sources.empty());
  engine = reopen(fs);
  EXPECT_TRUE(segment_ids(*engine).empty());
  add_all(*engine, 7, 1);
  EXPECT_EQ(contents(*engine).sources.count("d7"), 1u);
}

// A merge rebuilds documents from their sources: one it cannot read fails the merge with the
// corruption error, and the inputs stay committed rather than losing that document.
TEST(Merge, UnreadableSourceFailsTheMergeAndKeepsTheInputs) {
  FaultFileSystem fs;
  auto engine = create(fs);
  add_all(*engine, 0, 2);
  // A segment whose one source is not a JSON object, written as the writer would store it.
  {
    auto mapping = parse_mapping(json(kMapping));
    Mapping with_id = std::move(mapping).value();
    with_id.ensure_id_field();
    AnalyzerRegistry analyzers;
    SegmentBuilder builder(writer_of(*engine).take_segment_id(), with_id, analyzers);
    uint64_t counter = 1;
    ASSERT_TRUE(builder.add_document(json(R"({"title": "kept"})"), counter).ok());
    auto bytes = builder.finish();
    ASSERT_TRUE(bytes.ok());
    // Replace the stored source's opening brace so that it no longer parses.
    const std::string needle = R"({"title":"kept"})";
    auto at = std::search(bytes->begin(), bytes->end(), needle.begin(), needle.end());
    ASSERT_NE(at, bytes->end());
    *at = '[';
    testing::reseal_segment(*bytes);
    ASSERT_TRUE(writer_of(*engine).storage().write_segment(builder.segment_id(), *bytes).ok());
    ASSERT_TRUE(writer_of(*engine).storage().commit().ok());
  }
  // The committed directory, read from the storage (a snapshot may refuse the altered segment).
  const auto committed = [&] {
    std::vector<uint64_t> ids;
    for (const SegmentEntry& entry : writer_of(*engine).storage().segments()) {
      ids.push_back(entry.segment_id);
    }
    return ids;
  };
  const std::vector<uint64_t> before = committed();
  const Result<void> merged = engine->force_merge(1);
  ASSERT_FALSE(merged.ok());
  EXPECT_EQ(merged.error().kind(), ErrorKind::kIndexCorrupted);
  EXPECT_NE(merged.error().message().find("stored source unreadable"), std::string::npos);
  EXPECT_EQ(committed(), before);
}

// Segments from a damaged or hostile file: the merge stops with an error before anything is
// written, and quickly (no loop over a claimed document count).
TEST(Merge, DamagedInputsFailTheMergeAndChangeNothing) {
  const Bytes garbage(300, 0x5a);
  const Bytes huge_count = encode_segment(0, 0xFFFFFFF0u, {}, std::nullopt, {});
  for (const Bytes* damaged : {&garbage, &huge_count}) {
    FaultFileSystem fs;
    auto engine = create(fs);
    add_all(*engine, 0, 2);
    Storage& storage = writer_of(*engine).storage();
    ASSERT_TRUE(storage.write_segment(writer_of(*engine).take_segment_id(), *damaged).ok());
    ASSERT_TRUE(storage.commit().ok());
    // The directory as committed (a snapshot cannot be built over the damaged segment).
    const auto committed_ids = [&] {
      std::vector<uint64_t> ids;
      for (const SegmentEntry& entry : storage.segments()) ids.push_back(entry.segment_id);
      return ids;
    };
    const std::vector<uint64_t> ids = committed_ids();
    const uint64_t generation = storage.generation();
    auto merged = engine->force_merge(1);
    ASSERT_FALSE(merged.ok());
    EXPECT_EQ(merged.error().kind(), ErrorKind::kIndexCorrupted) << merged.error().display();
    EXPECT_EQ(committed_ids(), ids);
    EXPECT_EQ(storage.generation(), generation);
    // Nothing is left pending either: the next commit adds only its own segment. (A document
    // with an _id would first look for the id in every segment and meet the damage.)
    ASSERT_TRUE(engine->add(json(R"({"title": "t"})")).ok());
    EXPECT_EQ(committed_ids().size(), ids.size() + 1);
  }
}

// Fails every operation of a force merge in turn. Whatever fails, the documents committed before
// stay readable exactly once, in the running engine and after reopening, and the writes that
// succeed afterwards are durable.
TEST(Merge, AFailedMergeNeverLosesOrDuplicatesCommittedDocuments) {
  int failures = 0;
  for (uint64_t step = 0;; ++step) {
    FaultFileSystem fs;
    auto engine = create(fs);
    add_all(*engine, 0, 6);
    const Contents before = contents(*engine);
    const uint64_t target = fs.operation_count() + step;
    fs.fail_operation(target, testing::Fault::kEio);
    auto merged = engine->force_merge(1);
    if (fs.operation_count() <= target) {
      EXPECT_TRUE(merged.ok());
      break;  // the merge ran past its last operation
    }
    ++failures;
    ASSERT_FALSE(merged.ok()) << step;
    // The running engine still serves every committed document once.
    EXPECT_EQ(contents(*engine).sources, before.sources) << step;

    // Delete d2, merge again and add (each of which may be refused after the failure).
    Contents expected = before;
    if (engine->delete_document("d2").ok()) expected.sources.erase("d2");
    EXPECT_EQ(contents(*engine).sources, expected.sources) << step;
    if (engine->force_merge(1).ok()) {
      EXPECT_EQ(segment_ids(*engine).size(), 1u) << step;
      EXPECT_EQ(contents(*engine).sources, expected.sources) << step;
    }
    if (engine->add(json(R"({"_id": "late", "title": "late"})")).ok()) {
      expected.sources.emplace("late", R"({"_id":"late","title":"late"})");
      EXPECT_EQ(contents(*engine).sources, expected.sources) << step;
      ASSERT_TRUE(engine->force_merge(1).ok()) << step;
      EXPECT_EQ(contents(*engine).sources, expected.sources) << step;
    }
    engine.reset();
    auto reopened = reopen(fs);
    ASSERT_NE(reopened, nullptr) << step;
    // Every write that succeeded is durable, and nothing else is.
    EXPECT_EQ(contents(*reopened).sources, expected.sources) << step;
  }
  EXPECT_GT(failures, 3);
}

// Deletion sets are stored in the commit's directory, which has one block. Scattered deletions
// in many segments outgrow it; the commit then rewrites the segments with the largest sets
// without their deleted documents instead of failing every later write (and losing the marks).
TEST(Merge, DeletionSetsTooLargeForTheDirectoryAreMergedAwayAtCommit) {
  FaultFileSystem fs;
  ASSERT_NE(create(fs), nullptr);
  auto file = SingleFile::open(fs, kPath);
  ASSERT_TRUE(file.ok()) << file.error().display();
  IndexWriterOptions options;
  options.mapping = testing::mapping_of(kMapping);
  options.mapping.ensure_id_field();
  options.analyzers = std::make_shared<const AnalyzerRegistry>();
  // No policy merge may remove the segments before the deletions are made.
  options.merge_policy.segments_per_tier = 1000;
  options.merge_policy.max_merge_at_once = 1000;
  IndexWriter writer(std::move(file).value(), std::move(options));

  // 36 segments of 8,200 documents; every other one deleted gives each segment a dense bitmap
  // of 8 KiB: 288 KiB of deletion sets, more than the directory's 256 KiB block.
  constexpr uint32_t kSegments = 36;
  constexpr uint32_t kDocs = 8200;
  for (uint32_t s = 0; s < kSegments; ++s) {
    for (uint32_t d = 0; d < kDocs; ++d) {
      ASSERT_TRUE(writer.add_document(json(R"({"_id": ")" + std::to_string(s * kDocs + d) +
                                           R"("})"))
                      .ok());
    }
    ASSERT_TRUE(writer.flush().ok());
  }
  ASSERT_TRUE(writer.commit().ok());
  ASSERT_EQ(writer.storage().segments().size(), kSegments);
  for (const SegmentEntry& entry : writer.storage().segments()) {
    for (uint32_t d = 0; d < kDocs; d += 2) writer.mark_deleted(entry.segment_id, d);
  }
  const Result<void> committed = writer.commit();
  ASSERT_TRUE(committed.ok()) << committed.error().display();

  uint64_t set_bytes = 0;
  for (const auto& marks : writer.deletions().marks()) set_bytes += marks.serialized_bytes;
  EXPECT_LT(set_bytes, kBlockSize);
  EXPECT_EQ(writer.storage().segments().size(), kSegments) << "each rewrite replaces one segment";

  // Every deletion holds after reopening, and later writes still commit.
  auto engine = reopen(fs);
  ASSERT_NE(engine, nullptr);
  const uint64_t live = uint64_t{kSegments} * kDocs / 2;
  EXPECT_EQ(*engine->count(json(R"({"match_all": {}})")), live);
  EXPECT_EQ(*engine->count(json(R"({"term": {"_id": "0"}})")), 0u);
  EXPECT_EQ(*engine->count(json(R"({"term": {"_id": "1"}})")), 1u);
  ASSERT_TRUE(engine->add(json(R"({"_id": "after", "title": "t"})")).ok());
  EXPECT_EQ(*engine->count(json(R"({"match_all": {}})")), live + 1);
  EXPECT_EQ(*reopen(fs)->count(json(R"({"match_all": {}})")), live + 1);
}

// A policy merge that fails inside add does not fail the add: the document is committed.
TEST(Merge, AFailedPolicyMergeDoesNotFailTheCommit) {
  int merge_failures = 0;
  for (uint64_t step = 0;; ++step) {
    FaultFileSystem fs;
    auto engine = create(fs);
    add_all(*engine, 0, 10);
    const uint64_t target = fs.operation_count() + step;
    fs.fail_operation(target, testing::Fault::kEio);
    auto added = engine->add(json(R"({"_id": "d10", "title": "t10"})"));
    if (fs.operation_count() <= target) break;  // the add ran past its last operation
    if (added.ok()) {
      EXPECT_EQ(contents(*engine).sources.size(), 11u) << step;
    }
    engine.reset();
    auto reopened = reopen(fs);
    ASSERT_NE(reopened, nullptr);
    const Contents after = contents(*reopened);
    if (added.ok()) {
      // Committed: all eleven documents, each once, merged or not.
      EXPECT_EQ(after.sources.size(), 11u) << step;
      for (int i = 0; i < 11; ++i) EXPECT_EQ(after.sources.count("d" + std::to_string(i)), 1u);
      merge_failures += segment_ids(*reopened).size() == 11u;
    } else {
      EXPECT_GE(after.sources.size(), 10u) << step;
      EXPECT_LE(after.sources.size(), 11u) << step;
    }
  }
  EXPECT_GT(merge_failures, 0);
}

}  // namespace
}  // namespace kesa
