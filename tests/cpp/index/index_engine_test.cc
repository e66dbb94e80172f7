#include "kesa/index/index_engine.h"

#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "engine_support.h"
#include "kesa/core/json.h"
#include "kesa/index/metadata.h"
#include "kesa/segment/inverted_index.h"
#include "kesa/storage/single_file.h"

namespace kesa {
namespace {

using testing::FaultFileSystem;
using testing::writer_of;
using testing::json;
using testing::mapping_of;

constexpr const char* kPath = "/idx.kesa";
constexpr const char* kMapping =
    R"({"properties": {"title": {"type": "text", "analyzer": "folded"}, "tag": {"type": "keyword"}}})";

AnalysisSettings folded_analysis() {
  return *AnalysisSettings::from_json(json(
      R"({"analyzer": {"folded": {"tokenizer": "standard", "filter": ["lowercase", "asciifolding"]}}})"));
}

std::unique_ptr<IndexEngine> create(FaultFileSystem& fs, uint64_t budget = kDefaultMemoryBudget) {
  return testing::create_engine(fs, kPath, kMapping, budget, folded_analysis());
}

std::unique_ptr<IndexEngine> reopen(FaultFileSystem& fs) {
  return testing::reopen_engine(fs, kPath);
}

// Document count and the term of every committed segment, read back through a snapshot.
std::vector<std::string> titles(IndexEngine& engine) {
  auto snapshot = engine.snapshot();
  EXPECT_TRUE(snapshot.ok());
  std::vector<std::string> out;
  for (const auto& segment : (*snapshot)->segments) {
    for (uint32_t doc = 0; doc < segment->doc_count(); ++doc) {
      auto source = segment->get_source(doc);
      out.push_back(json(**source).find("title")->as_string());
    }
  }
  return out;
}

TEST(IndexEngine, CreatedMappingSurvivesReopenWithoutWrites) {
  FaultFileSystem fs;
  const std::string persisted = writer_of(*create(fs)).mapping_json();
  auto engine = reopen(fs);
  EXPECT_EQ(writer_of(*engine).mapping_json(), persisted);
  EXPECT_NE(persisted.find(R"("settings":{"analysis":{"analyzer":{"folded")"), std::string::npos);
  EXPECT_EQ(engine->mapping().fields().size(), 3u);
  // The custom analyzer was rebuilt from the stored settings.
  EXPECT_TRUE(writer_of(*engine).analyzers()->contains("folded"));
}

TEST(IndexEngine, AddAndBulkCommitAndReopen) {
  FaultFileSystem fs;
  auto engine = create(fs);
  ASSERT_TRUE(engine->add(json(R"({"title": "Crème brûlée", "tag": "dessert"})")).ok());
  std::vector<Value> documents = {json(R"({"title": "b"})"), json(R"({"title": "c"})")};
  auto bulk = engine->bulk(documents);
  ASSERT_TRUE(bulk.ok());
  EXPECT_EQ(bulk->count, 2u);
  EXPECT_EQ(engine->write_version(), 2u);
  EXPECT_EQ(engine->buffered_doc_count(), 0u);
  EXPECT_EQ(titles(*engine), (std::vector<std::string>{"Crème brûlée", "b", "c"}));

  engine = reopen(fs);
  EXPECT_EQ(titles(*engine), (std::vector<std::string>{"Crème brûlée", "b", "c"}));
  // The folding analyzer was used for the title.
  auto snapshot = *engine->snapshot();
  const SegmentReader& first = *snapshot->segments[0];
  auto title = first.field_id("title");
  ASSERT_TRUE(title.has_value());
  EXPECT_EQ(*(*first.inverted_index())->doc_freq(title->field_id, "creme"), 1u);
}

// A bulk with a bad document commits none of its documents, and none of them comes back with a
// later write (the earlier documents used to stay buffered and be committed by the next write).
TEST(IndexEngine, ABulkWithABadDocumentCommitsNothing) {
  struct Case {
    uint64_t memory_budget;  // 0 writes a segment per document before the bad one is met
    const char* what;
  };
  for (const Case& c : {Case{kDefaultMemoryBudget, "buffered"}, Case{0, "segments written"}}) {
    SCOPED_TRACE(c.what);
    FaultFileSystem fs;
    auto engine = create(fs, c.memory_budget);
    ASSERT_TRUE(engine->add(json(R"({"title": "zero"})")).ok());
    const uint64_t version = engine->write_version();
    std::vector<Value> documents = {json(R"({"title": "one"})"), json(R"({"title": "two"})"),
                                    json(R"([1, 2])"), json(R"({"title": "four"})")};
    auto bulk = engine->bulk(documents);
    ASSERT_FALSE(bulk.ok());
    EXPECT_EQ(bulk.error().display(),
              "invalid query: bulk item 2: invalid query: document must be a JSON object");
    EXPECT_EQ(engine->buffered_doc_count(), 0u);
    EXPECT_EQ(engine->write_version(), version);
    const uint64_t high_water = writer_of(*engine).storage().segments().size();
    ASSERT_TRUE(engine->add(json(R"({"title": "five"})")).ok());
    EXPECT_EQ(titles(*engine), (std::vector<std::string>{"zero", "five"}));
    EXPECT_EQ(writer_of(*engine).storage().segments().size(), high_water + 1);
    engine = reopen(fs);
    EXPECT_EQ(titles(*engine), (std::vector<std::string>{"zero", "five"}));
  }
}

TEST(IndexEngine, ZeroBudgetWritesOneSegmentPerDocument) {
  FaultFileSystem fs;
  auto engine = create(fs, 0);
  std::vector<Value> documents;
  for (int i = 0; i < 5; ++i) documents.push_back(json(R"({"title": "t)" + std::to_string(i) + "\"}"));
  ASSERT_TRUE(engine->bulk(documents).ok());
  auto snapshot = *engine->snapshot();
  ASSERT_EQ(snapshot->segments.size(), 5u);
  // Segment ids are taken in order and match the directory's.
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(snapshot->segments[i]->segment_id(), i + 1);
  engine = reopen(fs);
  ASSERT_TRUE(engine->add(json(R"({"title": "t5"})")).ok());
  EXPECT_EQ((*engine->snapshot())->segments.back()->segment_id(), 6u);
}

TEST(IndexEngine, SnapshotsReuseTheReadersOfUnchangedSegments) {
  FaultFileSystem fs;
  auto engine = create(fs);
  ASSERT_TRUE(engine->add(json(R"({"title": "a"})")).ok());
  auto first = *engine->snapshot();
  EXPECT_EQ(*engine->snapshot(), first);  // no write: the same snapshot
  ASSERT_TRUE(engine->add(json(R"({"title": "b"})")).ok());
  const uint64_t reads_before = fs.operation_count();
  auto second = *engine->snapshot();
  ASSERT_EQ(second->segments.size(), 2u);
  EXPECT_EQ(second->segments[0], first->segments[0]);
  // Only the new segment was read: the header to see the new commit, then header, directory,
  // the one segment and the header again to check that the commit held still.
  EXPECT_LE(fs.operation_count() - reads_before, 6u);
  // The old snapshot stays readable.
  EXPECT_EQ(**first->segments[0]->get_source(0), R"({"title":"a"})");
}

TEST(IndexEngine, GeneratedIdsAreConsecutiveHex) {
  FaultFileSystem fs;
  auto engine = create(fs);
  std::vector<Value> documents = {json(R"({"title": "x"})"), json(R"({"title": "y"})")};
  ASSERT_TRUE(engine->bulk(documents).ok());
  auto snapshot = *engine->snapshot();
  const SegmentReader& segment = *snapshot->segments[0];
  auto ids = *segment.column(segment.field_id("_id")->field_id);
  const std::string a(*ids->get_string(0)), b(*ids->get_string(1));
  EXPECT_EQ(std::stoull(b, nullptr, 16), std::stoull(a, nullptr, 16) + 1);
}

TEST(IndexEngine, CreateFailuresLeaveNoFile) {
  FaultFileSystem fs;
  AnalysisSettings bad = *AnalysisSettings::from_json(json(R"({"analyzer": {"x": {"tokenizer": "nope"}}})"));
  auto engine = IndexEngine::create(fs, kPath, mapping_of(kMapping), bad, kDefaultMemoryBudget);
  ASSERT_FALSE(engine.ok());
  EXPECT_EQ(engine.error().display(), "invalid query: unknown tokenizer: 'nope'");
  EXPECT_FALSE(fs.contents(kPath).has_value());

  create(fs);
  auto again = IndexEngine::create(fs, kPath, mapping_of(kMapping), std::nullopt, 0);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), ErrorKind::kIo);
}

// The definition given to Index.create is split and checked by the engine: analysis settings
// first, then the mapping, then the analyzers; each failure's display text is the message the
// caller sees, and no file is left behind.
TEST(IndexEngine, CreateFromADefinitionValue) {
  const struct {
    const char* definition;
    const char* message;
  } refused[] = {
      {R"({"settings": {"analysis": []}, "properties": {}})",
       "invalid analysis settings: analysis must be an object"},
      {R"({"properties": {"a": {"type": "string"}}})",
       "invalid mapping: invalid query: unsupported field type: string"},
      {R"({"settings": {"analysis": "x"}, "properties": {"a": {"type": "string"}}})",
       "invalid analysis settings: analysis must be an object"},
      {R"({"settings": {"analysis": {"analyzer": {"a": {"tokenizer": "x"}}}}, "properties": {}})",
       "invalid query: unknown tokenizer: 'x'"},
  };
  for (const auto& c : refused) {
    FaultFileSystem fs;
    const Value definition = json(c.definition);
    auto engine = IndexEngine::create(fs, kPath, &definition, kDefaultMemoryBudget);
    ASSERT_FALSE(engine.ok()) << c.definition;
    EXPECT_EQ(engine.error().display(), c.message);
    EXPECT_FALSE(fs.contents(kPath).has_value()) << c.definition;
  }

  FaultFileSystem fs;
  const Value definition = json(R"({"settings": {"analysis": {"analyzer": {"folded":
      {"tokenizer": "standard", "filter": ["lowercase", "asciifolding"]}}}},
      "mappings": {"properties": {"title": {"type": "text", "analyzer": "folded"}}}})");
  auto engine = IndexEngine::create(fs, kPath, &definition, kDefaultMemoryBudget);
  ASSERT_TRUE(engine.ok()) << engine.error().display();
  EXPECT_TRUE(writer_of(**engine).analyzers()->contains("folded"));
  ASSERT_TRUE((*engine)->add(json(R"({"title": "Café"})")).ok());
  EXPECT_EQ((*engine)->count(json(R"({"term": {"title": "cafe"}})")).value(), 1u);

  // Without a definition the index has the default mapping: "_id" and nothing else.
  FaultFileSystem plain_fs;
  auto plain = IndexEngine::create(plain_fs, kPath, nullptr, kDefaultMemoryBudget);
  ASSERT_TRUE(plain.ok()) << plain.error().display();
  EXPECT_EQ((*plain)->mapping().fields().size(), 1u);
}

TEST(IndexEngine, StoredAnalysisSettingsThatNoLongerBuildFallBackToTheBuiltIns) {
  FaultFileSystem fs;
  create(fs);
  // Rewrite the stored mapping with an analyzer whose tokenizer is unknown.
  {
    auto file = std::move(SingleFile::open(fs, kPath)).value();
    file->set_metadata(encode_index_metadata(
        R"({"mappings":{"properties":{"t":{"type":"text"}}},"settings":{"analysis":{"analyzer":{"x":{"tokenizer":"nope"}}}}})",
        DeletionSet()));
    ASSERT_TRUE(file->commit().ok());
  }
  auto engine = reopen(fs);
  ASSERT_NE(engine, nullptr);
  EXPECT_FALSE(writer_of(*engine).analyzers()->contains("x"));
  EXPECT_TRUE(writer_of(*engine).analysis() == std::nullopt);
}

TEST(IndexMetadata, AcceptsTheOlderFormsAndRejectsDamage) {
  DeletionSet deletions;
  deletions.insert(3, 7);
  deletions.insert(3, 70000);
  deletions.insert(9, 0);
  const Bytes blob = encode_index_metadata(R"({"mappings":{}})", deletions);
  auto decoded = decode_index_metadata(blob);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->mapping_json, R"({"mappings":{}})");
  EXPECT_TRUE(decoded->deletions == deletions);
  EXPECT_TRUE(decoded->deletions.contains(3, 70000));
  EXPECT_FALSE(decoded->deletions.contains(9, 1));

  const std::string bare = R"({"properties":{}})";
  auto old_form = decode_index_metadata(Bytes(bare.begin(), bare.end()));
  ASSERT_TRUE(old_form.ok());
  EXPECT_EQ(old_form->mapping_json, bare);
  for (Bytes tiny : {Bytes{}, Bytes{1, 0, 0}}) {
    auto none = decode_index_metadata(tiny);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->mapping_json.has_value());
    EXPECT_TRUE(none->deletions.empty());
  }
  // Exactly 4 + L bytes: no deletion sets.
  auto exact = decode_index_metadata(encode_index_metadata("{}", DeletionSet()));
  ASSERT_TRUE(exact.ok());

  Bytes past_end = blob;
  store_le<uint32_t>(past_end.data(), static_cast<uint32_t>(blob.size()));
  EXPECT_EQ(decode_index_metadata(past_end).error().kind(), ErrorKind::kIndexCorrupted);
  // Every cut inside the deletion section is a corruption error, never a crash.
  const size_t tail = 4 + 15;
  for (size_t cut = tail + 4; cut < blob.size(); ++cut) {
    auto damaged = decode_index_metadata(std::span<const uint8_t>(blob.data(), cut));
    EXPECT_FALSE(damaged.ok()) << cut;
  }
  std::mt19937 rng(4);
  for (int trial = 0; trial < 2000; ++trial) {
    Bytes flipped = blob;
    flipped[tail + rng() % (blob.size() - tail)] ^= static_cast<uint8_t>(1u << (rng() % 8));
    (void)decode_index_metadata(flipped);
  }
}

uint64_t count_all(IndexEngine& engine) {
  auto counted = engine.count(json(R"({"match_all": {}})"));
  EXPECT_TRUE(counted.ok()) << counted.error().display();
  return counted.ok() ? *counted : 0;
}

// One writer at a time: a second engine on the file reads freely and follows the writer's
// commits (deletions included, never new segments with old deletion sets), but each of its writes
// fails with the lock error before it changes anything, until the first engine is dropped.
TEST(IndexEngine, ASecondEngineReadsButCannotWriteUntilTheFirstIsDropped) {
  FaultFileSystem fs;
  auto first = create(fs);
  ASSERT_TRUE(first->add(json(R"({"_id": "a", "title": "one"})")).ok());
  auto second = reopen(fs);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(count_all(*second), 1u);

  using Write = std::function<Result<void>(IndexEngine&)>;
  const std::pair<const char*, Write> writes[] = {
      {"add", [](IndexEngine& e) { return e.add(json(R"({"title": "x"})")); }},
      {"bulk",
       [](IndexEngine& e) -> Result<void> {
         KESA_TRY(e.bulk(std::vector<Value>{json(R"({"title": "x"})")}));
         return {};
       }},
      {"delete",
       [](IndexEngine& e) -> Result<void> {
         KESA_TRY(e.delete_document("a"));
         return {};
       }},
      {"update",
       [](IndexEngine& e) -> Result<void> {
         KESA_TRY(e.update("a", json(R"({"title": "y"})")));
         return {};
       }},
      {"delete_by_query",
       [](IndexEngine& e) -> Result<void> {
         KESA_TRY(e.delete_by_query(json(R"({"match_all": {}})")));
         return {};
       }},
      {"force_merge", [](IndexEngine& e) { return e.force_merge(1); }},
  };
  const FaultFileSystem::Image before = fs.contents(kPath);
  for (const auto& [name, write] : writes) {
    SCOPED_TRACE(name);
    Result<void> written = write(*second);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().kind(), ErrorKind::kIo);
    EXPECT_EQ(written.error().message(), "index is locked by another writer: /idx.kesa");
    EXPECT_FALSE(second->holds_writer_lock());
  }
  EXPECT_EQ(fs.contents(kPath), before);

  // The reader follows each commit of the writer.
  ASSERT_TRUE(first->add(json(R"({"_id": "b", "title": "two"})")).ok());
  EXPECT_EQ(count_all(*second), 2u);
  ASSERT_TRUE(first->delete_document("a").value());
  EXPECT_EQ(count_all(*second), 1u);
  ASSERT_TRUE(first->force_merge(1).ok());
  EXPECT_EQ(count_all(*second), 1u);

  first.reset();  // releases the lock
  ASSERT_TRUE(second->add(json(R"({"_id": "c", "title": "three"})")).ok());
  EXPECT_TRUE(second->holds_writer_lock());
  EXPECT_EQ(count_all(*second), 2u);
  EXPECT_EQ(second->get("a").value(), std::nullopt);
  second.reset();
  EXPECT_EQ(count_all(*reopen(fs)), 2u);
}

// A write that raises leaves no trace: whichever file operation of a bulk fails (also a full
// disk while its segments are written), none of its documents is committed, neither then nor by
// the next write, and the id counter and buffer are as before. (The documents before the failure
// used to stay buffered and be committed by the next successful write.)
TEST(IndexEngine, AFailedBulkCommitsNoneOfItsDocuments) {
  for (const uint64_t budget : {kDefaultMemoryBudget, uint64_t{0}}) {
    int failures = 0;
    for (uint64_t step = 0;; ++step) {
      SCOPED_TRACE(step);
      FaultFileSystem fs;
      auto engine = create(fs, budget);
      ASSERT_TRUE(engine->add(json(R"({"_id": "first", "title": "first"})")).ok());
      std::vector<Value> documents;
      for (int i = 0; i < 5; ++i) {
        documents.push_back(json(R"({"_id": "b)" + std::to_string(i) + R"(", "title": "b"})"));
      }
      const uint64_t target = fs.operation_count() + step;
      fs.fail_operation(target, testing::Fault::kEnospc);
      auto bulk = engine->bulk(documents);
      if (fs.operation_count() <= target) {
        ASSERT_TRUE(bulk.ok());
        break;
      }
      ++failures;
      if (!bulk.ok()) {
        EXPECT_EQ(engine->buffered_doc_count(), 0u);
        EXPECT_EQ(count_all(*engine), 1u);
        // The next write commits only its own document (it may be refused after a failed
        // flush, which leaves the file to be reopened).
        if (engine->add(json(R"({"_id": "later", "title": "later"})")).ok()) {
          EXPECT_EQ(count_all(*engine), 2u);
        }
      }
      const bool bulk_ok = bulk.ok();
      engine.reset();
      auto reopened = reopen(fs);
      ASSERT_NE(reopened, nullptr);
      const uint64_t live = count_all(*reopened);
      const uint64_t from_bulk =
          reopened->count(json(R"({"term": {"title": "b"}})")).value();
      // All of the bulk or none of it; none when it reported failure, unless only the final
      // flush failed after the header was written (the outcome is then unknown to the writer).
      EXPECT_TRUE(from_bulk == 0 || from_bulk == 5) << from_bulk;
      if (bulk_ok) {
        EXPECT_EQ(from_bulk, 5u);
      }
      EXPECT_LE(live, 7u);
    }
    EXPECT_GT(failures, 3);
  }
}

TEST(IndexEngine, CorruptMetadataFailsOpenCleanly) {
  const std::pair<std::string, std::string> cases[] = {
      {"{not json",
       "index corrupted: reading the metadata of /idx.kesa: invalid mapping metadata: "},
      {R"({"properties": {"a": {"type": "string"}}})",
       "invalid query: unsupported field type: string"},
  };
  for (const auto& [stored, message] : cases) {
    FaultFileSystem fs;
    create(fs);
    {
      auto file = std::move(SingleFile::open(fs, kPath)).value();
      file->set_metadata(encode_index_metadata(stored, DeletionSet()));
      ASSERT_TRUE(file->commit().ok());
    }
    auto engine = IndexEngine::open(fs, kPath, kDefaultMemoryBudget);
    ASSERT_FALSE(engine.ok());
    EXPECT_EQ(engine.error().display().rfind(message, 0), 0u) << engine.error().display();
  }
}

}  // namespace
}  // namespace kesa
