// The nested query and inner hits, run through an engine: which parents match and with which
// score (checked against a brute-force reference that folds the inner query's child matches into
// their parents), what top-level queries see of the children, and the inner hits of each hit.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kesa/core/json.h"
#include "kesa/index/index_engine.h"
#include "kesa/query/create_weight.h"
#include "kesa/query/parser.h"
#include "kesa/search/inner_hits.h"
#include "kesa/segment/reader.h"
#include "search_test_support.h"

namespace kesa {
namespace {

using testing::create_engine;
using testing::FaultFileSystem;
using testing::ids;
using testing::json;
using testing::run;

constexpr const char* kMapping = R"({"properties": {
    "tag": {"type": "keyword"},
    "comments": {"type": "nested"}, "comments.author": {"type": "keyword"},
    "comments.text": {"type": "text"}, "comments.votes": {"type": "long"},
    "items": {"type": "nested"}, "items.name": {"type": "keyword"}}})";

// p0 has no children, p1 one, p2 three comments and one item (its item child follows the
// comment children: members are taken in key order), p3 a comment after a non-object element.
const std::vector<std::string> kDocuments = {
    R"({"_id": "p0", "tag": "a"})",
    R"({"_id": "p1", "tag": "b",
        "comments": [{"author": "ann", "text": "good stuff", "votes": 3}]})",
    R"({"_id": "p2", "tag": "b", "items": [{"name": "x"}], "comments": [
         {"author": "bob", "text": "good good", "votes": 5},
         {"author": "ann", "text": "bad", "votes": 1},
         {"author": "cid", "text": "good", "votes": 9}]})",
    R"({"_id": "p3", "tag": "c", "comments": ["junk", {"author": "dan", "text": "good"}]})",
};

std::unique_ptr<IndexEngine> make_engine(FaultFileSystem& fs, uint64_t memory_budget) {
  return testing::make_index_with(fs, kMapping, kDocuments, memory_budget);
}

std::string nested(const std::string& inner, const std::string& extra = "") {
  return R"({"nested": {"path": "comments", "query": )" + inner + extra + "}}";
}

// The parents the nested query should match, with their scores: every live parent that has a
// child matching `inner`, scored with the best of those children's scores.
std::map<std::string, float> reference(IndexEngine& engine, const std::string& inner) {
  std::map<std::string, float> best;
  const auto snapshot = engine.snapshot().value();
  const auto query = parse_query(json(inner));
  EXPECT_TRUE(query.ok());
  const auto weight = create_weight(*query, *snapshot, false);
  EXPECT_TRUE(weight.ok());
  for (const auto& segment : snapshot->segments) {
    auto supplier = (*weight)->scorer(*segment);
    if (!supplier.ok() || !*supplier) continue;
    auto scorer = (*supplier)->get();
    for (uint32_t doc = scorer->doc(); doc != NO_MORE_DOCS; doc = scorer->next()) {
      if (segment->is_root(doc)) continue;
      uint32_t parent = doc;
      while (!segment->is_root(parent)) --parent;
      if (snapshot->deletions.contains(segment->segment_id(), parent)) continue;
      const std::string id = json(**segment->get_source(parent)).find("_id")->as_string();
      const auto [it, inserted] = best.try_emplace(id, scorer->score());
      if (!inserted) it->second = std::max(it->second, scorer->score());
    }
  }
  return best;
}

std::map<std::string, float> found(const SearchResult& result) {
  std::map<std::string, float> out;
  for (const Hit& hit : result.hits) out[testing::id_of(result, hit)] = hit.score;
  return out;
}

const char* const kInnerQueries[] = {
    R"({"term": {"comments.author": "ann"}})",
    R"({"match": {"comments.text": "good"}})",
    R"({"range": {"comments.votes": {"gte": 4}}})",   // a column value of the children
    R"({"term": {"comments.votes": 3}})",
    R"({"match_all": {}})",                           // every parent with a child, p0 not
    R"({"term": {"items.name": "x"}})",
    R"({"term": {"tag": "b"}})",                      // a parent's own field: no child has it
    R"({"bool": {"must": [{"match_all": {}}],
                 "must_not": [{"term": {"comments.author": "ann"}}]}})",
};

TEST(NestedQuery, MatchesParentsWithTheirBestChildScore) {
  for (const uint64_t budget : {kDefaultMemoryBudget, uint64_t{0}}) {  // one segment, or many
    FaultFileSystem fs;
    auto engine = make_engine(fs, budget);
    for (const char* inner : kInnerQueries) {
      SCOPED_TRACE(std::string(inner) + " budget " + std::to_string(budget));
      const SearchResult result = run(*engine, nested(inner));
      const std::map<std::string, float> expected = reference(*engine, inner);
      EXPECT_EQ(found(result), expected);
      EXPECT_EQ(result.total, expected.size());
      EXPECT_EQ(engine->count(json(nested(inner))).value(), expected.size());
    }
    // The reference itself, on the cases that say what a nested query is for.
    EXPECT_EQ(found(run(*engine, nested(R"({"range": {"comments.votes": {"gte": 4}}})"))).size(),
              1u);
    EXPECT_TRUE(found(run(*engine, nested(R"({"term": {"tag": "b"}})"))).empty());
    EXPECT_EQ(ids(run(*engine, nested(R"({"match_all": {}})"))).size(), 3u);
  }
}

TEST(NestedQuery, TopLevelQueriesNeverSeeChildren) {
  FaultFileSystem fs;
  auto engine = make_engine(fs, kDefaultMemoryBudget);
  struct Case {
    const char* query;
    uint64_t total;
  };
  const Case cases[] = {
      {R"({"match_all": {}})", 4},
      {R"({"term": {"comments.author": "ann"}})", 0},
      {R"({"range": {"comments.votes": {"gte": 0}}})", 0},
      {R"({"exists": {"field": "comments.votes"}})", 0},
      {R"({"bool": {"must": [{"match_all": {}}], "must_not": [{"term": {"tag": "a"}}]}})", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    for (const std::string& body :
         {std::string(c.query), R"({"query": )" + std::string(c.query) + R"(, "sort": ["tag"]})"}) {
      const SearchResult result = run(*engine, body);
      EXPECT_EQ(result.total, c.total);
      // Every hit is a top-level document: it has an _id.
      EXPECT_EQ(ids(result).size(), std::min<uint64_t>(c.total, 10));
    }
    EXPECT_EQ(engine->count(json(c.query)).value(), c.total);
  }
  // delete_by_query acts on parents only: a query that matches children alone deletes nothing.
  EXPECT_EQ(engine->delete_by_query(json(R"({"term": {"comments.author": "ann"}})")).value(), 0u);
  EXPECT_EQ(engine->delete_by_query(json(nested(R"({"term": {"comments.author": "ann"}})")))
                .value(),
            2u);
  EXPECT_EQ(ids(run(*engine, R"({"query": {"match_all": {}}, "sort": ["tag"]})")),
            (std::vector<std::string>{"p0", "p3"}));
}

TEST(NestedQuery, DeletedAndReplacedParentsTakeTheirChildrenAlong) {
  FaultFileSystem fs;
  auto engine = make_engine(fs, 0);
  const std::string by_ann =
      nested(R"({"term": {"comments.author": "ann"}})", R"(, "inner_hits": {})");
  ASSERT_TRUE(engine->delete_document("p2").value());
  EXPECT_EQ(ids(run(*engine, by_ann)), std::vector<std::string>{"p1"});
  // p1 replaced by a document whose comment is someone else's.
  const std::vector<Value> replacement = {
      json(R"({"_id": "p1", "comments": [{"author": "eve"}]})")};
  ASSERT_TRUE(engine->bulk(replacement).ok());
  EXPECT_TRUE(run(*engine, by_ann).hits.empty());
  EXPECT_EQ(engine->count(json(R"({"match_all": {}})")).value(), 3u);
  for (const bool merged : {false, true}) {
    if (merged) {
      ASSERT_TRUE(engine->force_merge(1).ok());
    }
    SCOPED_TRACE(merged ? "merged" : "segments");
    EXPECT_EQ(ids(run(*engine, nested(R"({"term": {"comments.author": "eve"}})"))),
              std::vector<std::string>{"p1"});
    EXPECT_EQ(ids(run(*engine, nested(R"({"match_all": {}})"))).size(), 2u);  // p1, p3
  }
}

TEST(NestedQuery, ASegmentWithoutNestedDocumentsMatchesNothing) {
  FaultFileSystem fs;
  auto engine = testing::make_index_with(
      fs, R"({"properties": {"tag": {"type": "keyword"}, "c.tag": {"type": "keyword"}}})",
      {R"({"tag": "a", "c": [{"tag": "a"}]})"}, kDefaultMemoryBudget);
  for (const char* inner : {R"({"match_all": {}})", R"({"term": {"tag": "a"}})"}) {
    EXPECT_TRUE(run(*engine, nested(inner, R"(, "inner_hits": {})")).hits.empty()) << inner;
  }
}

// The score of every comment is set by constant_score clauses: cid 6, bob 1, ann 1 (a tie, kept
// in document order), dan 1; ann's "good stuff" on p1 scores 2.
constexpr const char* kScored = R"({"bool": {"should": [
    {"constant_score": {"filter": {"term": {"comments.author": "cid"}}, "boost": 5}},
    {"constant_score": {"filter": {"term": {"comments.author": "ann"}}, "boost": 1}},
    {"constant_score": {"filter": {"match": {"comments.text": "good"}}, "boost": 1}}]}})";

std::string inner_hits_of(const SearchResult& result, const std::string& id) {
  for (const Hit& hit : result.hits) {
    if (testing::id_of(result, hit) != id) continue;
    return hit.inner_hits ? to_json(*hit.inner_hits) : "none";
  }
  return "not a hit";
}

std::string comment(uint64_t offset, double score, const std::string& source) {
  return R"({"_nested":{"field":"comments","offset":)" + std::to_string(offset) +
         R"(},"_score":)" + to_json(Value(score)) + R"(,"_source":)" + source + "}";
}

std::string entry(const std::string& name, uint64_t total, const std::vector<std::string>& hits) {
  std::string joined;
  for (const std::string& hit : hits) joined += (joined.empty() ? "" : ",") + hit;
  return "{\"" + name + R"(":{"hits":{"hits":[)" + joined +
         R"(],"total":{"relation":"eq","value":)" + std::to_string(total) + "}}}}";
}

TEST(InnerHits, PageNameAndOrder) {
  FaultFileSystem fs;
  auto engine = make_engine(fs, kDefaultMemoryBudget);
  const std::string cid = comment(2, 6, R"({"author":"cid","text":"good","votes":9})");
  const std::string bob = comment(0, 1, R"({"author":"bob","text":"good good","votes":5})");
  const std::string ann = comment(1, 1, R"({"author":"ann","text":"bad","votes":1})");
  struct Case {
    const char* inner_hits;
    std::string expected_p2;
  };
  const Case cases[] = {
      {"{}", entry("comments", 3, {cid, bob, ann})},
      {"true", entry("comments", 3, {cid, bob, ann})},
      {R"({"size": 1, "from": 1})", entry("comments", 3, {bob})},
      {R"({"size": 0})", entry("comments", 3, {})},
      {R"({"from": 3})", entry("comments", 3, {})},
      {R"({"name": "c", "size": 1})", entry("c", 3, {cid})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inner_hits);
    const SearchResult result =
        run(*engine, nested(kScored, std::string(R"(, "inner_hits": )") + c.inner_hits));
    EXPECT_EQ(inner_hits_of(result, "p2"), c.expected_p2);
  }
  // p3's comment is the second element of its array; p1's the only one.
  const SearchResult result = run(*engine, nested(kScored, R"(, "inner_hits": {})"));
  EXPECT_EQ(inner_hits_of(result, "p3"),
            entry("comments", 1, {comment(1, 1, R"({"author":"dan","text":"good"})")}));
  EXPECT_EQ(inner_hits_of(result, "p1"),
            entry("comments", 1,
                  {comment(0, 2, R"({"author":"ann","text":"good stuff","votes":3})")}));
}

TEST(InnerHits, FoundUnderBoolButNotUnderOtherCompounds) {
  FaultFileSystem fs;
  auto engine = make_engine(fs, kDefaultMemoryBudget);
  const std::string with_hits = nested(R"({"term": {"comments.author": "cid"}})",
                                       R"(, "inner_hits": {})");
  const std::string items = R"({"nested": {"path": "items", "query": {"match_all": {}},
                                           "inner_hits": {}}})";
  struct Case {
    std::string query;
    bool found;
  };
  const Case cases[] = {
      {with_hits, true},
      {R"({"bool": {"must": [)" + with_hits + "]}}", true},
      {R"({"bool": {"should": [{"term": {"tag": "a"}}, )" + with_hits + "]}}", true},
      {R"({"bool": {"filter": [)" + with_hits + R"(], "boost": 2}})", true},
      {R"({"dis_max": {"queries": [)" + with_hits + "]}}", false},
      {R"({"constant_score": {"filter": )" + with_hits + "}}", false},
      {R"({"function_score": {"query": )" + with_hits + "}}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const SearchResult result = run(*engine, c.query);
    const std::string p2 = inner_hits_of(result, "p2");
    if (c.found) {
      const char* cid_first =
          R"("comments":{"hits":{"hits":[{"_nested":{"field":"comments","offset":2})";
      ASSERT_NE(p2.find(cid_first), std::string::npos) << p2;
    } else {
      EXPECT_EQ(p2, "none");
    }
    // A hit whose children all fail the inner query has none.
    const std::string p0 = inner_hits_of(result, "p0");
    EXPECT_TRUE(p0 == "none" || p0 == "not a hit") << p0;
  }
  // Two requests on one hit; the item child comes after the comment children in the segment,
  // yet is the first element of its own array.
  const SearchResult both =
      run(*engine, R"({"bool": {"must": [)" + with_hits + ", " + items + "]}}");
  const std::string p2 = inner_hits_of(both, "p2");
  EXPECT_NE(p2.find(R"("items":{"hits":{"hits":[{"_nested":{"field":"items","offset":0},)"
                    R"("_score":1.0,"_source":{"name":"x"}}],"total":{"relation":"eq","value":1})"),
            std::string::npos)
      << p2;
  // A search without a query has no inner hits.
  for (const Hit& hit : run(*engine, R"({"size": 10})").hits) {
    EXPECT_FALSE(hit.inner_hits.has_value());
  }
}

TEST(NestedQuery, ExplanationIsTheBestChildsAndAddsUp) {
  FaultFileSystem fs;
  auto engine = make_engine(fs, kDefaultMemoryBudget);
  const auto snapshot = engine->snapshot().value();
  const auto query = parse_query(json(nested(R"({"match": {"comments.text": "good"}})")));
  ASSERT_TRUE(query.ok());
  const auto weight = create_weight(*query, *snapshot, false);
  ASSERT_TRUE(weight.ok());
  const SearchResult result = run(*engine, nested(R"({"match": {"comments.text": "good"}})"));
  ASSERT_EQ(result.hits.size(), 3u);
  for (const Hit& hit : result.hits) {
    const Explanation explanation =
        (*weight)->explain(*snapshot->segment(hit.segment_id), hit.doc);
    EXPECT_EQ(explanation.value, hit.score);
    ASSERT_EQ(explanation.details.size(), 1u);
    // The child's own explanation computes its score in another order of operations.
    EXPECT_FLOAT_EQ(explanation.details[0].value, hit.score);
  }
  const Explanation missed = (*weight)->explain(*snapshot->segments[0], 0);  // p0
  EXPECT_EQ(missed.value, 0.0f);
  EXPECT_EQ(missed.description, "doc 0 not matched");
}

}  // namespace
}  // namespace kesa
