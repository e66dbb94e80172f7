#include "kesa/index/index_engine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_support.h"
#include "kesa/core/json.h"
#include "kesa/index/metadata.h"
#include "kesa/scoring/live_docs.h"
#include "kesa/search/searcher.h"

namespace kesa {
namespace {

using testing::FaultFileSystem;
using testing::writer_of;
using testing::json;

constexpr const char* kPath = "/identity.kesa";
constexpr const char* kMapping = R"({"properties": {"title": {"type": "text"},
    "tag": {"type": "keyword"}, "n": {"type": "long"},
    "items": {"type": "nested"}, "items.name": {"type": "keyword"}}})";

std::unique_ptr<IndexEngine> create(FaultFileSystem& fs, uint64_t budget = kDefaultMemoryBudget) {
  return testing::create_engine(fs, kPath, kMapping, budget);
}

std::unique_ptr<IndexEngine> reopen(FaultFileSystem& fs) {
  return testing::reopen_engine(fs, kPath);
}

void add(IndexEngine& engine, std::string_view document) {
  auto added = engine.add(json(document));
  ASSERT_TRUE(added.ok()) << added.error().display();
}

// The compact JSON of the stored source of `id`, or "none".
std::string get(IndexEngine& engine, const std::string& id) {
  auto found = engine.get(id);
  EXPECT_TRUE(found.ok()) << found.error().display();
  return found.ok() && *found ? to_json(**found) : "none";
}

bool remove(IndexEngine& engine, const std::string& id) {
  auto deleted = engine.delete_document(id);
  EXPECT_TRUE(deleted.ok()) << deleted.error().display();
  return deleted.ok() && *deleted;
}

uint64_t count_of(IndexEngine& engine, std::string_view query) {
  auto counted = engine.count(json(query));
  EXPECT_TRUE(counted.ok()) << counted.error().display();
  return counted.ok() ? *counted : 0;
}

// The stored sources of a search's hits, in rank order.
std::vector<std::string> hit_sources(IndexEngine& engine, std::string_view body,
                                     uint64_t* total = nullptr) {
  auto result = engine.search(json(body), 10);
  EXPECT_TRUE(result.ok()) << result.error().display();
  std::vector<std::string> out;
  if (!result.ok()) return out;
  if (total != nullptr) *total = result->total;
  for (const Hit& hit : result->hits) {
    out.push_back(**result->snapshot->segment(hit.segment_id)->get_source(hit.doc));
  }
  return out;
}

TEST(DocumentIdentity, GetFindsLiveDocumentsOnly) {
  FaultFileSystem fs;
  auto engine = create(fs);
  add(*engine, R"({"_id": "a", "title": "first", "b": 1})");
  add(*engine, R"({"_id": "b", "title": "second"})");
  EXPECT_EQ(get(*engine, "a"), R"({"_id":"a","b":1,"title":"first"})");
  EXPECT_EQ(get(*engine, "missing"), "none");
  EXPECT_EQ(get(*engine, ""), "none");
  EXPECT_TRUE(remove(*engine, "a"));
  // Seen at once, before any commit and without a new snapshot.
  EXPECT_EQ(get(*engine, "a"), "none");
  EXPECT_FALSE(remove(*engine, "a"));
  EXPECT_EQ(get(*engine, "b"), R"({"_id":"b","title":"second"})");
}

// One live document per _id: adding an _id that exists replaces the old document in the same
// commit, in one segment or across segments, and within one bulk the last document wins (two
// live documents with one _id used to be kept, and get returned the stale one).
TEST(DocumentIdentity, AddingAnExistingIdReplacesTheDocument) {
  struct Case {
    const char* what;
    uint64_t budget;
    std::vector<std::vector<const char*>> calls;  // each a bulk (one document: add)
    const char* expected;                         // the source of "a" in the end
    uint64_t live;  // live documents in the end, nested children included
  };
  const Case cases[] = {
      {"two adds", kDefaultMemoryBudget,
       {{R"({"_id": "a", "v": 1})"}, {R"({"_id": "a", "v": 2})"}}, R"({"_id":"a","v":2})", 1},
      {"one bulk, last wins", kDefaultMemoryBudget,
       {{R"({"_id": "a", "v": 1})", R"({"_id": "b"})", R"({"_id": "a", "v": 2})",
         R"({"_id": "a", "v": 3})"}},
       R"({"_id":"a","v":3})", 2},
      {"one bulk over several segments", 0,
       {{R"({"_id": "a", "v": 1})", R"({"_id": "b"})", R"({"_id": "a", "v": 2})"}},
       R"({"_id":"a","v":2})", 2},
      {"bulk over a committed id", 0,
       {{R"({"_id": "a", "v": 1})", R"({"_id": "b"})"}, {R"({"_id": "c"})", R"({"_id": "a", "v": 2})"}},
       R"({"_id":"a","v":2})", 3},
      {"generated ids are never replaced", kDefaultMemoryBudget,
       {{R"({"v": 1})", R"({"v": 1})"}, {R"({"_id": "a", "v": 2})"}}, R"({"_id":"a","v":2})", 3},
      {"a non-string _id is no id", kDefaultMemoryBudget,
       {{R"({"_id": 7, "v": 1})", R"({"_id": 7, "v": 1})", R"({"_id": "a", "v": 2})"}},
       R"({"_id":"a","v":2})", 3},
      {"nested children go with their parent", kDefaultMemoryBudget,
       {{R"({"_id": "a", "items": [{"name": "x"}, {"name": "y"}]})"},
        {R"({"_id": "a", "items": [{"name": "z"}]})"}},
       R"({"_id":"a","items":[{"name":"z"}]})", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FaultFileSystem fs;
    auto engine = create(fs, c.budget);
    for (const auto& call : c.calls) {
      std::vector<Value> documents;
      for (const char* document : call) documents.push_back(json(document));
      if (documents.size() == 1) {
        auto added = engine->add(documents[0]);
        ASSERT_TRUE(added.ok()) << added.error().display();
      } else {
        auto bulk = engine->bulk(documents);
        ASSERT_TRUE(bulk.ok()) << bulk.error().display();
      }
    }
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);  // 0: as written, 1: reopened, 2: merged
      EXPECT_EQ(get(*engine, "a"), c.expected);
      EXPECT_EQ(count_of(*engine, R"({"term": {"_id": "a"}})"), 1u);
      EXPECT_EQ(count_of(*engine, R"({"match_all": {}})"), c.live);
      if (round == 0) engine = reopen(fs);
      if (round == 1) {
        ASSERT_TRUE(engine->force_merge(1).ok());
      }
    }
  }
}

// Deleted documents are skipped while segments are collected: pages stay full, totals and
// counts are of live documents, whatever collector ranks the hits and however the documents
// are spread over segments.
TEST(DocumentIdentity, DeletedDocumentsLeaveFullPagesAndLiveTotals) {
  for (const uint64_t budget : {uint64_t{0}, kDefaultMemoryBudget}) {
    SCOPED_TRACE(budget);
    FaultFileSystem fs;
    auto engine = create(fs, budget);
    std::vector<Value> documents;
    for (int i = 0; i < 11; ++i) {
      documents.push_back(json(R"({"_id": "d)" + std::to_string(i) +
                               R"(", "tag": "x", "n": )" + std::to_string(i) + "}"));
    }
    ASSERT_TRUE(engine->bulk(documents).ok());
    ASSERT_TRUE(remove(*engine, "d3"));
    const char* bodies[] = {
        R"({"term": {"tag": "x"}})",
        R"({"query": {"term": {"tag": "x"}}, "sort": ["n"]})",
        R"({"query": {"term": {"tag": "x"}}, "collapse": {"field": "n"}})",
        R"({"match_all": {}})",
    };
    for (const char* body : bodies) {
      SCOPED_TRACE(body);
      uint64_t total = 0;
      const std::vector<std::string> sources = hit_sources(*engine, body, &total);
      EXPECT_EQ(sources.size(), 10u);
      EXPECT_EQ(total, 10u);
      for (const std::string& source : sources) {
        EXPECT_EQ(source.find(R"("_id":"d3")"), std::string::npos);
      }
    }
    EXPECT_EQ(count_of(*engine, R"({"term": {"tag": "x"}})"), 10u);
    EXPECT_EQ(count_of(*engine, R"({"term": {"_id": "d3"}})"), 0u);
  }
}

// An acknowledged delete is durable: delete and delete_by_query commit before they return
// (deletions used to stay in memory until the next add, and were lost when the process ended).
TEST(DocumentIdentity, DeletesCommitAtOnceAndMergesDropThem) {
  FaultFileSystem fs;
  {
    auto engine = create(fs);
    add(*engine, R"({"_id": "a", "tag": "x"})");
    add(*engine, R"({"_id": "b", "tag": "x"})");
    add(*engine, R"({"_id": "c", "tag": "y"})");
    add(*engine, R"({"_id": "d", "tag": "x"})");
    const uint64_t version = engine->write_version();
    ASSERT_TRUE(remove(*engine, "a"));
    EXPECT_EQ(engine->write_version(), version + 1);
    ASSERT_EQ(engine->delete_by_query(json(R"({"term": {"tag": "y"}})")).value(), 1u);
    EXPECT_EQ(engine->write_version(), version + 2);
    // Nothing found, nothing written.
    EXPECT_FALSE(remove(*engine, "a"));
    ASSERT_EQ(engine->delete_by_query(json(R"({"term": {"tag": "y"}})")).value(), 0u);
    EXPECT_EQ(engine->write_version(), version + 2);
  }
  auto engine = reopen(fs);
  EXPECT_EQ(get(*engine, "a"), "none");
  EXPECT_EQ(get(*engine, "c"), "none");
  EXPECT_EQ(count_of(*engine, R"({"term": {"tag": "x"}})"), 2u);

  ASSERT_TRUE(engine->force_merge(1).ok());
  EXPECT_EQ(writer_of(*engine).storage().segments().size(), 1u);
  EXPECT_TRUE(writer_of(*engine).deletions().empty());
  auto snapshot = engine->snapshot().value();
  EXPECT_EQ(snapshot->segments.front()->doc_count(), 2u);  // the deleted one is gone
  EXPECT_EQ(get(*engine, "a"), "none");
  EXPECT_FALSE(remove(*engine, "a"));
  EXPECT_EQ(count_of(*engine, R"({"term": {"tag": "x"}})"), 2u);
  engine = reopen(fs);
  EXPECT_EQ(get(*engine, "a"), "none");
  EXPECT_NE(get(*engine, "b"), "none");
}

TEST(DocumentIdentity, UpdateMergesShallowlyAndReplacesTheDocument) {
  struct Case {
    const char* stored;
    const char* partial;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"_id": "a", "v": 1, "w": 3})", R"({"v": 2})", R"({"_id":"a","v":2,"w":3})"},
      {R"({"_id": "a", "o": {"y": 2}})", R"({"o": {"x": 1}})", R"({"_id":"a","o":{"x":1}})"},
      {R"({"_id": "a", "v": 1})", R"({})", R"({"_id":"a","v":1})"},
      {R"({"_id": "a", "v": 1})", R"([1, 2])", R"({"_id":"a","v":1})"},
      // An "_id" in the partial document cannot move the document to another id.
      {R"({"_id": "a", "v": 1})", R"({"_id": "z"})", R"({"_id":"a","v":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.partial);
    FaultFileSystem fs;
    auto engine = create(fs);
    add(*engine, c.stored);
    const uint64_t version = engine->write_version();
    auto updated = engine->update("a", json(c.partial));
    ASSERT_TRUE(updated.ok()) << updated.error().display();
    EXPECT_TRUE(*updated);
    EXPECT_EQ(engine->write_version(), version + 1);
    EXPECT_EQ(get(*engine, "a"), c.expected);
    EXPECT_EQ(count_of(*engine, R"({"term": {"_id": "a"}})"), 1u);
    engine = reopen(fs);
    EXPECT_EQ(get(*engine, "a"), c.expected);
  }
}

TEST(DocumentIdentity, UpdateFindsTheNewDocumentNotTheOld) {
  FaultFileSystem fs;
  auto engine = create(fs);
  add(*engine, R"({"_id": "a", "tag": "old"})");
  ASSERT_TRUE(engine->update("a", json(R"({"tag": "new"})")).value());
  EXPECT_EQ(count_of(*engine, R"({"term": {"tag": "old"}})"), 0u);
  EXPECT_EQ(count_of(*engine, R"({"term": {"tag": "new"}})"), 1u);

  const uint64_t version = engine->write_version();
  auto missing = engine->update("nobody", json(R"({"tag": "x"})"));
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(*missing);
  EXPECT_EQ(engine->write_version(), version);
  EXPECT_EQ(count_of(*engine, R"({"match_all": {}})"), 1u);
}

// Whichever file operation fails during an update, the document is never lost nor doubled: the
// running engine still serves the old version, and the file reopens with exactly one version.
TEST(DocumentIdentity, AFailedUpdateLeavesTheOldDocumentLive) {
  int failures = 0;
  for (uint64_t step = 0;; ++step) {
    FaultFileSystem fs;
    auto engine = create(fs);
    add(*engine, R"({"_id": "a", "v": 1})");
    const uint64_t target = fs.operation_count() + step;
    fs.fail_operation(target, testing::Fault::kEio);
    auto updated = engine->update("a", json(R"({"v": 2})"));
    if (fs.operation_count() <= target) {
      ASSERT_TRUE(updated.ok());
      break;
    }
    ++failures;
    if (!updated.ok()) {
      EXPECT_EQ(get(*engine, "a"), R"({"_id":"a","v":1})") << step;
      EXPECT_TRUE(writer_of(*engine).deletions().empty()) << step;
      // A replacement the failed commit left pending must not come back with the next one.
      if (engine->add(json(R"({"_id": "later"})")).ok()) {
        EXPECT_EQ(get(*engine, "a"), R"({"_id":"a","v":1})") << step;
        EXPECT_EQ(count_of(*engine, R"({"term": {"_id": "a"}})"), 1u) << step;
      }
    }
    engine.reset();
    auto reopened = reopen(fs);
    ASSERT_NE(reopened, nullptr) << step;
    EXPECT_EQ(count_of(*reopened, R"({"term": {"_id": "a"}})"), 1u) << step;
    if (updated.ok()) {
      EXPECT_EQ(get(*reopened, "a"), R"({"_id":"a","v":2})") << step;
    }
  }
  EXPECT_GT(failures, 2);
}

TEST(DocumentIdentity, DeleteByQueryMarksEveryLiveMatch) {
  FaultFileSystem fs;
  auto engine = create(fs);
  // More matches than one request page of the older limit of 10000.
  std::vector<Value> documents;
  for (int i = 0; i < 10050; ++i) {
    documents.push_back(json(i % 3 == 0 ? R"({"tag": "x"})" : R"({"tag": "y"})"));
  }
  ASSERT_TRUE(engine->bulk(documents).ok());
  const uint64_t version = engine->write_version();
  auto first = engine->delete_by_query(json(R"({"term": {"tag": "y"}})"));
  ASSERT_TRUE(first.ok()) << first.error().display();
  EXPECT_EQ(*first, 6700u);
  EXPECT_EQ(engine->write_version(), version + 1);
  EXPECT_EQ(engine->delete_by_query(json(R"({"term": {"tag": "y"}})")).value(), 0u);
  EXPECT_EQ(count_of(*engine, R"({"match_all": {}})"), 3350u);
  EXPECT_EQ(engine->delete_by_query(json(R"({"match_none": {}})")).value(), 0u);
  EXPECT_EQ(engine->delete_by_query(json(R"({"match_all": {}})")).value(), 3350u);
  EXPECT_EQ(count_of(*engine, R"({"match_all": {}})"), 0u);

  // Query errors reach the caller and mark nothing.
  FaultFileSystem other;
  auto small = create(other);
  add(*small, R"({"_id": "a", "tag": "x"})");
  EXPECT_FALSE(small->delete_by_query(json(R"({"regexp": {"tag": "("}})")).ok());
  EXPECT_FALSE(small->delete_by_query(json(R"({"no_such_query": {}})")).ok());
  EXPECT_TRUE(writer_of(*small).deletions().empty());
}

// A parent's nested children go with it, as they do when a merge rewrites the segment.
TEST(DocumentIdentity, DeletingAParentDeletesItsNestedChildren) {
  FaultFileSystem fs;
  auto engine = create(fs);
  ASSERT_TRUE(engine
                  ->bulk(std::vector<Value>{
                      json(R"({"_id": "p", "items": [{"name": "a"}, {"name": "b"}]})"),
                      json(R"({"_id": "q", "items": [{"name": "a"}]})")})
                  .ok());
  const char* by_item = R"({"nested": {"path": "items", "query": {"term": {"items.name": "a"}}}})";
  const char* with_items = R"({"nested": {"path": "items", "query": {"match_all": {}}}})";
  EXPECT_EQ(count_of(*engine, R"({"match_all": {}})"), 2u);
  EXPECT_EQ(count_of(*engine, by_item), 2u);
  ASSERT_TRUE(remove(*engine, "p"));
  EXPECT_EQ(count_of(*engine, R"({"match_all": {}})"), 1u);
  EXPECT_EQ(count_of(*engine, by_item), 1u);
  EXPECT_EQ(count_of(*engine, with_items), 1u);
  EXPECT_EQ(engine->delete_by_query(json(R"({"term": {"_id": "q"}})")).value(), 1u);
  EXPECT_EQ(count_of(*engine, R"({"match_all": {}})"), 0u);
  EXPECT_EQ(count_of(*engine, with_items), 0u);
}

// A search result keeps its snapshot: its hits stay readable after their documents are deleted
// and merged away.
TEST(DocumentIdentity, EarlierResultsStayReadable) {
  FaultFileSystem fs;
  auto engine = create(fs, 0);
  add(*engine, R"({"_id": "a", "tag": "x"})");
  add(*engine, R"({"_id": "b", "tag": "x"})");
  auto before = engine->search(json(R"({"term": {"tag": "x"}})"), 10);
  ASSERT_TRUE(before.ok());
  ASSERT_TRUE(remove(*engine, "a"));
  ASSERT_TRUE(engine->force_merge(1).ok());
  ASSERT_EQ(before->hits.size(), 2u);
  for (const Hit& hit : before->hits) {
    auto source = before->snapshot->segment(hit.segment_id)->get_source(hit.doc);
    ASSERT_TRUE(source.ok() && source->has_value());
  }
  EXPECT_EQ(hit_sources(*engine, R"({"term": {"tag": "x"}})"),
            (std::vector<std::string>{R"({"_id":"b","tag":"x"})"}));
}

}  // namespace
}  // namespace kesa
