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

TEST(MergePolicy, MergesTenOfASizeOnceTheTiersAreFull) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  std::vector<uint64_t> tiny(21);
  for (size_t i = 0; i < tiny.size(); ++i) tiny[i] = i + 1;  // all below the 2 MiB floor
  std::vector<SegmentDescriptor> few_deleted = sized({10, 20, 30, 40, 50});
  few_deleted[3].doc_count = 10;
  few_deleted[3].deleted_count = 3;
  std::vector<SegmentDescriptor> third_deleted = few_deleted;
  third_deleted[3].deleted_count = 4;
  std::vector<SegmentDescriptor> large_deleted = sized({3 * kGiB, 4 * kGiB, 10});
  large_deleted[1].doc_count = 100;
  large_deleted[1].deleted_count = 40;
  std::vector<uint64_t> huge_and_small(22, 1);
  huge_and_small[0] = kMax;
  // Two tiers: ten segments of 20 MiB are allowed beside ten of the floor size, so eleven
  // small segments plus nine large ones are within bounds, and one more small one is not.
  std::vector<uint64_t> two_tiers(9, 20 * kMiB);
  for (int i = 0; i < 11; ++i) two_tiers.push_back(kMiB);
  std::vector<uint64_t> two_tiers_over = two_tiers;
  two_tiers_over.push_back(kMiB);
  std::vector<uint64_t> small_ids;
  for (uint64_t id = 10; id <= 19; ++id) small_ids.push_back(id);

  const PolicyCase cases[] = {
      {"none", {}, std::nullopt},
      {"one segment", sized({5}), std::nullopt},
      {"eleven small segments fit the first tier and its overflow", sized({9, 8, 7, 6, 5, 4, 3,
                                                                           2, 1, 10, 1}),
       std::nullopt},
      // Equal after the floor: the first window of ten in size order wins, the ten largest.
      {"twenty-one small segments: ten of them", sized(tiny),
       std::vector<uint64_t>{12, 13, 14, 15, 16, 17, 18, 19, 20, 21}},
      {"two tiers within bounds", sized(two_tiers), std::nullopt},
      {"two tiers, one small segment too many: ten small ones", sized(two_tiers_over), small_ids},
      {"deletions under a third are left", few_deleted, std::nullopt},
      {"a third deleted: rewritten alone", third_deleted, std::vector<uint64_t>{4}},
      {"a large segment is rewritten once its deletions pay", large_deleted,
       std::vector<uint64_t>{2}},
      {"segments past half the byte bound are left alone",
       sized(std::vector<uint64_t>(30, 3 * kGiB)), std::nullopt},
      // Lengths from a damaged directory: sums must not wrap around to small values.
      {"lengths near the integer limit", sized(std::vector<uint64_t>(30, kMax)), std::nullopt},
      {"one huge, the rest small: ten small ones", sized(huge_and_small),
       std::vector<uint64_t>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
  };
  const MergePolicy policy;
  for (const PolicyCase& c : cases) {
    EXPECT_EQ(policy.select_merge(c.segments), c.expected) << c.name;
  }
}

// An index built by many equal commits, with the policy run after each as the writer does:
// every byte is rewritten a few times (once per tier), not at every commit, and the segment
// count stays bounded by the tiers.
TEST(MergePolicy, RewritesEachByteAboutOncePerTier) {
  constexpr uint64_t kSegment = uint64_t{1} << 20;
  const MergePolicy policy;
  std::vector<SegmentDescriptor> segments;
  uint64_t next_id = 1;
  double written = 0;
  size_t most_segments = 0;
  constexpr int kCommits = 3000;
  for (int commit = 0; commit < kCommits; ++commit) {
    segments.push_back({next_id++, kSegment, 0, 0});
    written += kSegment;
    if (auto ids = policy.select_merge(segments)) {
      uint64_t merged = 0;
      std::erase_if(segments, [&](const SegmentDescriptor& s) {
        const bool chosen = std::find(ids->begin(), ids->end(), s.segment_id) != ids->end();
        if (chosen) merged += s.byte_length;
        return chosen;
      });
      segments.push_back({next_id++, merged, 0, 0});
      written += static_cast<double>(merged);
    }
    most_segments = std::max(most_segments, segments.size());
  }
  // 3,000 segments of 1 MiB make three tiers above the first (10, 100, 1,000 MiB).
  EXPECT_LT(written / (kCommits * static_cast<double>(kSegment)), 5.0);
  EXPECT_LE(most_segments, 45u);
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

TEST(Merge, TheTwelfthCommitMergesTenSmallSegments) {
  FaultFileSystem fs;
  auto engine = create(fs);
  add_all(*engine, 0, 11);
  EXPECT_EQ(segment_ids(*engine).size(), 11u);
  add_all(*engine, 11, 1);
  const std::vector<uint64_t> ids = segment_ids(*engine);
  ASSERT_EQ(ids.size(), 3u);
  // Ids 1 to 12 went to the documents' segments and 13 to the fresh builder; the merged
  // segment takes 14 and comes last.
  EXPECT_EQ(ids.back(), 14u);
  const Contents after = contents(*engine);
  EXPECT_EQ(after.sources.size(), 12u);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(after.sources.count("d" + std::to_string(i)), 1u);
  EXPECT_EQ(contents(*reopen(fs)).sources, after.sources);
}

TEST(Merge, ForceMergeOfSeventeenSegmentsRunsTwoRounds) {
  FaultFileSystem fs;
  auto engine = create(fs, 0);
  std::vector<Value> documents;
  for (int i = 0; i < 26; ++i) {
    documents.push_back(json(R"({"title": "w)" + std::to_string(i) + "\"}"));
  }
  ASSERT_TRUE(engine->bulk(documents).ok());
  // 26 flushes, then the policy merged ten of them.
  ASSERT_EQ(segment_ids(*engine).size(), 17u);
  const uint64_t version = engine->write_version();
  const Contents before = contents(*engine);
  const uint64_t next_id = segment_ids(*engine).back() + 1;

  ASSERT_TRUE(engine->force_merge(1).ok());
  // Rounds take ids next_id and next_id + 1: the ten oldest -> 1, then the 7 left plus it -> 1.
  EXPECT_EQ(segment_ids(*engine), std::vector<uint64_t>{next_id + 1});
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
  options.merge_policy.deleted_ratio_to_rewrite = 2.0;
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
    add_all(*engine, 0, 11);
    const uint64_t target = fs.operation_count() + step;
    fs.fail_operation(target, testing::Fault::kEio);
    auto added = engine->add(json(R"({"_id": "d11", "title": "t11"})"));
    if (fs.operation_count() <= target) break;  // the add ran past its last operation
    if (added.ok()) {
      EXPECT_EQ(contents(*engine).sources.size(), 12u) << step;
    }
    engine.reset();
    auto reopened = reopen(fs);
    ASSERT_NE(reopened, nullptr);
    const Contents after = contents(*reopened);
    if (added.ok()) {
      // Committed: all twelve documents, each once, merged or not.
      EXPECT_EQ(after.sources.size(), 12u) << step;
      for (int i = 0; i < 12; ++i) EXPECT_EQ(after.sources.count("d" + std::to_string(i)), 1u);
      merge_failures += segment_ids(*reopened).size() == 12u;
    } else {
      EXPECT_GE(after.sources.size(), 11u) << step;
      EXPECT_LE(after.sources.size(), 12u) << step;
    }
  }
  EXPECT_GT(merge_failures, 0);
}

}  // namespace
}  // namespace kesa
