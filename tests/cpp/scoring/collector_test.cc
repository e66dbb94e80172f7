/*
 * Exercises the top-score, sorted and collapse collectors, first with tables of hand-traced cases
 * and then against naive linear-scan models fed random input. Each path follows the searcher's
 * order. A per-segment collector, or a segment feed wrapping it, receives documents and is merged
 * into one collector in segment order. into_sorted then ranks the hits, and skip_first drops the
 * first from hits of a page sized by page_capacity. Allocation tests check that offers to a full
 * collector allocate nothing and that a huge capacity reserves no memory up front.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "kesa/core/json.h"
#include "kesa/scoring/collapse_collector.h"
#include "kesa/scoring/sort.h"
#include "kesa/scoring/sort_collector.h"
#include "kesa/scoring/top_score_collector.h"
#include "scoring/allocation_counter.h"
#include "test_support.h"

namespace kesa {
namespace {

using testing::AllocationCounter;
using testing::build_segment;

// One (doc, score) pair for a table case; the segment pointer is left null when offered.
struct Offer {
  uint32_t doc;
  float score;
};

// Keeps only the doc numbers, in the hits' order, so a test can compare rank order without scores.
std::vector<uint32_t> docs_of(const std::vector<ScoredHit>& hits) {
  std::vector<uint32_t> docs;
  for (const ScoredHit& hit : hits) docs.push_back(hit.doc);
  return docs;
}

// Each case offers its pairs in order to a collector of capacity k. The page is highest score
// first, ties by lower doc. Among entries tied at the lowest score, the lower doc is displaced
// first. In the second case, {0:5, 1:1, 2:1} is full and 3:3 displaces doc 1, giving 0, 3, 2.
TEST(TopScoreCollector, OfferRulesAndFinalOrder) {
  // With k=2, doc 0 (NaN) and doc 1 (-1) fill the heap; 0.5 then displaces the NaN entry, leaving
  // pages 2, 1.
  const float nan = std::nanf("");
  struct Case {
    const char* what;
    uint64_t k;
    std::vector<Offer> offers;
    std::vector<uint32_t> page;
  };
  const std::vector<Case> cases = {
      {"a tie with the lowest score does not enter", 3, {{0, 5}, {1, 1}, {2, 1}, {3, 1}},
       {0, 1, 2}},
      {"a higher score displaces the lowest doc among the tied lowest", 3,
       {{0, 5}, {1, 1}, {2, 1}, {3, 3}}, {0, 3, 2}},
      {"equal scores never displace", 2, {{0, 2}, {1, 2}, {2, 2}}, {0, 1}},
      {"equal scores come out by doc", 3, {{9, 1}, {2, 1}, {5, 1}}, {2, 5, 9}},
      {"capacity 0 keeps nothing", 0, {{0, 1}, {1, 2}}, {}},
      {"NaN ranks below every score", 2, {{0, nan}, {1, -1}, {2, 0.5}}, {2, 1}},
      {"NaN never displaces", 1, {{0, -5}, {1, nan}}, {0}},
      {"fewer offers than capacity", 10, {{4, 1}, {3, 2}}, {3, 4}},
  };
  for (const Case& c : cases) {
    TopScoreCollector heap(c.k);
    for (const Offer& o : c.offers) heap.offer({nullptr, o.doc, o.score});
    EXPECT_EQ(docs_of(std::move(heap).into_sorted()), c.page) << c.what;
  }
}

TEST(TopScoreCollector, FullnessAndThreshold) {
  TopScoreCollector heap(3);
  heap.offer({nullptr, 0, 5});
  heap.offer({nullptr, 1, 1});
  EXPECT_FALSE(heap.is_full());
  heap.offer({nullptr, 2, 1});
  ASSERT_TRUE(heap.is_full());
  EXPECT_EQ(heap.min_score(), 1);
  heap.offer({nullptr, 3, 3});  // displaces doc 1
  // Doc 2 still holds score 1, so the threshold does not move yet.
  EXPECT_EQ(heap.min_score(), 1);
  heap.offer({nullptr, 4, 1.5});  // displaces doc 2
  EXPECT_EQ(heap.min_score(), 1.5);
  EXPECT_EQ(docs_of(std::move(heap).into_sorted()), (std::vector<uint32_t>{0, 3, 4}));
  // A zero-capacity collector never reports full, however many offers it gets.
  EXPECT_FALSE(TopScoreCollector(0).is_full());
}

TEST(TopScoreCollector, MergeKeepsEarlierSegmentsOnTies) {
  auto a = build_segment(1, R"({"properties": {}})", {"{}", "{}"});
  auto b = build_segment(2, R"({"properties": {}})", {"{}", "{}"});
  TopScoreCollector in_a(2);
  TopScoreCollector in_b(2);
  in_a.offer({a.get(), 0, 1});
  in_a.offer({a.get(), 1, 2});
  in_b.offer({b.get(), 0, 1});
  in_b.offer({b.get(), 1, 3});
  // Merging a, then b: a's hits are already held, so b's tied (0, 1) cannot enter, while b's (1,
  // 3) displaces a's (0, 1).
  TopScoreCollector merged(2);
  merged.merge_from(std::move(in_a));
  merged.merge_from(std::move(in_b));
  auto hits = std::move(merged).into_sorted();
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].segment, b.get());
  EXPECT_EQ(hits[0].doc, 1u);
  EXPECT_EQ(hits[1].segment, a.get());
  EXPECT_EQ(hits[1].doc, 1u);
  // a's (0, score 1) was displaced; b's (0, score 1) never entered.
}

// prune_after decides when competitive_score starts returning the lowest held score; the count
// covers all four documents in every case. With capacity 2 and scores 1, 2, 3, 0.5, the held
// scores are 3 and 2, so a pruning collector reports 2.0.
TEST(TopScoreSegmentCollector, CountsEveryDocumentAndPrunesOnlyWhenAllowed) {
  struct Case {
    const char* what;
    uint64_t prune_after;
    std::optional<float> threshold_after_four;
  };
  const std::vector<Case> cases = {
      {"exact totals never prune", kNeverPrune, std::nullopt},
      {"totals off prune once full", 0, 2.0f},
      {"limit 3 prunes once 4 are counted", prune_after_tracked_limit(3), 2.0f},
      {"limit 4 does not prune at 4", prune_after_tracked_limit(4), std::nullopt},
  };
  for (const Case& c : cases) {
    TopScoreCollector heap(2);
    TopScoreSegmentCollector collector(heap, nullptr, c.prune_after);
    const float scores[] = {1, 2, 3, 0.5};
    for (uint32_t d = 0; d < 4; ++d) collector.collect(d, scores[d]);
    EXPECT_EQ(collector.count(), 4u) << c.what;
    EXPECT_EQ(collector.competitive_score(), c.threshold_after_four) << c.what;
  }
  // The largest tracked limit maps to kNeverPrune, so it never turns on pruning.
  EXPECT_EQ(prune_after_tracked_limit(UINT64_MAX), kNeverPrune);
}

TEST(FanOutCollector, EveryTargetSeesEveryDocument) {
  TopScoreCollector one(1);
  TopScoreCollector all(10);
  TopScoreSegmentCollector top(one, nullptr);
  TopScoreSegmentCollector every(all, nullptr);
  // Each collected document is forwarded to both targets: capacity 1 keeps only doc 4 (score 4),
  // and capacity 10 keeps all five.
  FanOutCollector fan({&top, &every});
  for (uint32_t d = 0; d < 5; ++d) fan.collect(d, static_cast<float>(d));
  EXPECT_EQ(top.count(), 5u);
  EXPECT_EQ(every.count(), 5u);
  EXPECT_EQ(docs_of(std::move(one).into_sorted()), (std::vector<uint32_t>{4}));
  EXPECT_EQ(all.size(), 5u);
}

TEST(Paging, SkipAndCapacity) {
  std::vector<int> hits = {1, 2, 3, 4, 5, 6, 7};
  // skip_first drops the first n hits, or all of them when n reaches the size.
  skip_first(hits, 5);
  EXPECT_EQ(hits, (std::vector<int>{6, 7}));
  skip_first(hits, 100);
  EXPECT_TRUE(hits.empty());
  // page_capacity is size plus from (5 + 5 = 10), and saturates at UINT64_MAX instead of wrapping.
  EXPECT_EQ(page_capacity(5, 5), 10u);
  EXPECT_EQ(page_capacity(UINT64_MAX, 1), UINT64_MAX);
}

// A naive model of the top-k rule: linear scan for the entry displaced first.
std::vector<ScoredHit> naive_top(uint64_t k, const std::vector<ScoredHit>& offers,
                                 std::vector<ScoredHit> held = {}) {
  // held may come in non-empty, so the same model can continue from earlier segments' survivors.
  for (const ScoredHit& hit : offers) {
    if (held.size() < k) {
      held.push_back(hit);
      continue;
    }
    // With k 0, held stays empty and held[root] would be out of range.
    if (k == 0) continue;
    // The scan finds the entry displaced first: lowest score by score_less, and among equal scores
    // the lowest doc.
    size_t root = 0;
    for (size_t i = 1; i < held.size(); ++i) {
      const ScoredHit& x = held[i];
      const ScoredHit& r = held[root];
      if (score_less(x.score, r.score) || (!score_less(r.score, x.score) && x.doc < r.doc)) {
        root = i;
      }
    }
    // Replaces only on a strictly higher score, so a tie with the lowest entry never enters.
    if (score_less(held[root].score, hit.score)) held[root] = hit;
  }
  return held;
}

// 300 random rounds use k from 0 to 11 and 1 to 4 segments of up to 39 docs. Scores are 0 to 5,
// and about one in 25 is NaN. The naive merge re-offers each segment's survivors, in rank order,
// into the running list. The final lists must match doc for doc.
TEST(TopScoreCollector, MatchesNaiveModel) {
  std::mt19937 rng(20240611);
  for (int round = 0; round < 300; ++round) {
    const uint64_t k = rng() % 12;
    const int segments = 1 + static_cast<int>(rng() % 4);
    std::vector<TopScoreCollector> per_segment;
    std::vector<std::vector<ScoredHit>> naive_per_segment;
    for (int s = 0; s < segments; ++s) {
      per_segment.emplace_back(k);
      std::vector<ScoredHit> offers;
      const uint32_t n = rng() % 40;
      for (uint32_t d = 0; d < n; ++d) {
        // Few distinct scores, so ties are common; docs are unique across segments.
        float score = static_cast<float>(rng() % 6);
        if (rng() % 25 == 0) score = std::nanf("");
        // Docs are s * 1000 + d with d below 40, so every doc number is unique, and docs_of alone
        // identifies a hit.
        offers.push_back({nullptr, static_cast<uint32_t>(s) * 1000 + d, score});
      }
      for (const ScoredHit& hit : offers) per_segment.back().offer(hit);
      naive_per_segment.push_back(naive_top(k, offers));
    }
    TopScoreCollector merged(k);
    std::vector<ScoredHit> naive;
    auto rank_order = [](std::vector<ScoredHit> hits) {
      std::stable_sort(hits.begin(), hits.end(), [](const ScoredHit& a, const ScoredHit& b) {
        if (score_less(b.score, a.score)) return true;
        if (score_less(a.score, b.score)) return false;
        return a.doc < b.doc;
      });
      return hits;
    };
    for (int s = 0; s < segments; ++s) {
      merged.merge_from(std::move(per_segment[s]));
      naive = naive_top(k, rank_order(naive_per_segment[s]), std::move(naive));
    }
    // Puts the naive survivors in the order into_sorted is expected to return: score descending,
    // then doc ascending.
    std::stable_sort(naive.begin(), naive.end(), [](const ScoredHit& a, const ScoredHit& b) {
      if (score_less(b.score, a.score)) return true;
      if (score_less(a.score, b.score)) return false;
      return a.doc < b.doc;
    });
    EXPECT_EQ(docs_of(std::move(merged).into_sorted()), docs_of(naive)) << "round " << round;
  }
}

// Capacity one billion with 100 offers must stay under 1 MiB, so storage grows with the offers and
// not with the capacity.
TEST(TopScoreCollector, SteadyStateAndHugeCapacityDoNotAllocate) {
  {
    AllocationCounter counter;
    TopScoreCollector heap(1'000'000'000);
    for (uint32_t d = 0; d < 100; ++d) heap.offer({nullptr, d, 1});
    EXPECT_LT(counter.bytes(), size_t{1} << 20);
  }
  TopScoreCollector heap(50);
  for (uint32_t d = 0; d < 50; ++d) heap.offer({nullptr, d, 0});
  AllocationCounter counter;
  // The heap is already full with score 0, so these 4950 offers only displace or drop entries, and
  // none of them may allocate.
  for (uint32_t d = 50; d < 5000; ++d) heap.offer({nullptr, d, static_cast<float>(d % 97)});
  EXPECT_EQ(counter.allocations(), 0u);
}

// ---- Sorted search over real segments ----

struct PageHit {
  uint64_t segment_id;
  uint32_t doc;
  float score;
  std::string values;  // the sort values as JSON
  // The defaulted equality lets EXPECT_EQ compare whole pages, and operator<< below prints a hit
  // in failure messages.
  bool operator==(const PageHit&) const = default;
};

std::ostream& operator<<(std::ostream& os, const PageHit& hit) {
  return os << "(" << hit.segment_id << "," << hit.doc << "," << hit.score << "," << hit.values
            << ")";
}

// Converts each sort value to a JSON value and serializes the array, e.g. "[10]", or "[null]" for
// a missing field.
std::string values_json(std::span<const SortValue> values) {
  Array array;
  for (const SortValue& v : values) array.push_back(sort_value_to_value(v));
  return to_json(Value(std::move(array)));
}

struct SortedPage {
  std::vector<PageHit> hits;
  uint64_t total = 0;
};

// What the searcher does with a sort: one collector per segment fed every document (score = doc
// number + 1), merged in segment order, sorted, paged.
SortedPage run_sorted(const std::vector<std::shared_ptr<SegmentReader>>& segments,
                      const char* sort_json, const char* search_after_json, uint64_t size,
                      uint64_t from) {
  const std::vector<SortSpec> specs = *parse_sort(*parse_json(sort_json));
  std::optional<std::vector<SortValue>> after;
  // search_after is given only to the per-segment collectors; the merged collector gets none,
  // since its input is already filtered.
  if (search_after_json) after = parse_search_after(parse_json(search_after_json)->as_array());
  // Keeping size + from hits leaves at most size hits after skip_first drops from.
  const uint64_t k = page_capacity(size, from);
  SortedPage page;
  SortCollector merged(k, specs);
  for (const auto& segment : segments) {
    SortCollector collector(k, specs, after);
    auto feed = SortSegmentCollector::create(collector, *segment);
    EXPECT_TRUE(feed.ok());
    for (uint32_t d = 0; d < segment->doc_count(); ++d) {
      // The score is doc + 1, so _score keys are visible in the page: doc 4 scores 5.
      feed->collect(d, static_cast<float>(d + 1));
    }
    // The total counts every fed document, including those that search_after removes or the
    // capacity drops.
    page.total += feed->count();
    merged.merge_from(std::move(collector));
  }
  std::vector<SortedHit> hits = std::move(merged).into_sorted();
  skip_first(hits, from);
  for (const SortedHit& hit : hits) {
    page.hits.push_back({hit.segment->segment_id(), hit.doc, hit.score, values_json(hit.values)});
  }
  return page;
}

const char* kPriceMapping =
    R"({"properties": {"price": {"type": "long"}, "name": {"type": "keyword"}}})";

TEST(SortCollector, Table) {
  auto prices = build_segment(1, kPriceMapping,
                              {R"({"price": 30, "name": "c"})", R"({"name": "a"})",
                               R"({"price": 10, "name": "b"})", R"({"price": 20})",
                               R"({"price": 10, "name": "a"})"});
  auto floats = build_segment(
      2, R"({"properties": {"price": {"type": "double"}, "name": {"type": "keyword"}}})",
      {R"({"price": 15.5, "name": "a"})", R"({"price": 5.5})"});
  auto one_long = build_segment(1, kPriceMapping, {R"({"price": 3, "name": "b"})"});
  auto one_double = build_segment(
      2, R"({"properties": {"price": {"type": "double"}, "name": {"type": "keyword"}}})",
      {R"({"price": 15.5, "name": "a"})"});
  struct Case {
    const char* what;
    std::vector<std::shared_ptr<SegmentReader>> segments;
    const char* sort;
    const char* search_after;
    uint64_t size;
    uint64_t from;
    std::vector<PageHit> page;
  };
  // Traced for the prices segment (0: 30 c, 1: no price, a, 2: 10 b, 3: 20, 4: 10 a). Ascending
  // price gives docs 2 and 4 tied at 10 by doc, then 3, 0, and the missing doc 1 last. With price
  // then name descending after [10, "b"], doc 2 equals the position and drops, while doc 4 (10,
  // "a") comes after "b" in descending order and stays. The _doc values shown equal the segment id
  // times 1,000,000,000 plus the doc.
  const std::vector<Case> cases = {
      {"ascending, missing last, ties by doc", {prices}, R"("price")", nullptr, 10, 0,
       {{1, 2, 0, "[10]"}, {1, 4, 0, "[10]"}, {1, 3, 0, "[20]"}, {1, 0, 0, "[30]"},
        {1, 1, 0, "[null]"}}},
      {"descending with missing first", {prices},
       R"([{"price": {"order": "desc", "missing": "_first"}}])", nullptr, 3, 0,
       {{1, 1, 0, "[null]"}, {1, 0, 0, "[30]"}, {1, 3, 0, "[20]"}}},
      {"search_after keeps later values and the missing ones", {prices}, R"(["price"])", "[10]",
       10, 0, {{1, 3, 0, "[20]"}, {1, 0, 0, "[30]"}, {1, 1, 0, "[null]"}}},
      {"search_after on two keys", {prices}, R"(["price", {"name": "desc"}])", R"([10, "b"])",
       10, 0, {{1, 4, 0, R"([10,"a"])"}, {1, 3, 0, "[20,null]"}, {1, 0, 0, R"([30,"c"])"},
        {1, 1, 0, R"([null,"a"])"}}},
      {"search_after with a string", {prices}, R"(["name"])", R"(["a"])", 10, 0,
       {{1, 2, 0, R"(["b"])"}, {1, 0, 0, R"(["c"])"}, {1, 3, 0, "[null]"}}},
      {"search_after of another kind compares equal and drops", {prices}, R"(["price"])",
       R"(["x"])", 10, 0, {{1, 1, 0, "[null]"}}},
      {"a short search_after constrains its keys only", {prices}, R"(["price", "name"])", "[20]",
       10, 0, {{1, 0, 0, R"([30,"c"])"}, {1, 1, 0, R"([null,"a"])"}}},
      {"score keys read scores", {prices}, R"([{"_score": "asc"}])", nullptr, 2, 0,
       {{1, 0, 1, "[1.0]"}, {1, 1, 2, "[2.0]"}}},
      {"the default score order is descending", {prices}, "[7]", nullptr, 2, 0,
       {{1, 4, 5, "[5.0]"}, {1, 3, 4, "[4.0]"}}},
      {"_doc orders by segment, then document", {floats, prices}, R"(["_doc"])", nullptr, 3, 0,
       {{1, 0, 0, "[1000000000]"}, {1, 1, 0, "[1000000001]"}, {1, 2, 0, "[1000000002]"}}},
      {"_doc descending pages with from", {prices, floats}, R"([{"_doc": "desc"}])", nullptr, 2,
       1, {{2, 0, 0, "[2000000000]"}, {1, 4, 0, "[1000000004]"}}},
      {"integers and floats compare equal and fall to the next key", {one_long, one_double},
       R"(["price", "name"])", nullptr, 10, 0,
       {{2, 0, 0, R"([15.5,"a"])"}, {1, 0, 0, R"([3,"b"])"}}},
      {"integers and floats compare equal and fall to the doc", {one_double, one_long},
       R"(["price"])", nullptr, 10, 0, {{2, 0, 0, "[15.5]"}, {1, 0, 0, "[3]"}}},
      {"an empty key list keeps the first k by doc", {prices}, "[]", nullptr, 2, 0,
       {{1, 0, 0, "[]"}, {1, 1, 0, "[]"}}},
      {"size 0 keeps no hits", {prices}, R"("price")", nullptr, 0, 0, {}},
      {"from past the end", {prices}, R"("price")", nullptr, 2, 5, {}},
  };
  for (const Case& c : cases) {
    SortedPage page = run_sorted(c.segments, c.sort, c.search_after, c.size, c.from);
    EXPECT_EQ(page.hits, c.page) << c.what;
    uint64_t docs = 0;
    for (const auto& s : c.segments) docs += s->doc_count();
    // Every case feeds every document, so the total is always the sum of the segments' doc counts.
    EXPECT_EQ(page.total, docs) << c.what;
  }
}

// The entry that ranks last (largest values, then larger doc) is displaced first, and only by a
// strictly earlier value list. The page ends as doc 9 (4), then doc 3 (5).
TEST(SortCollector, RootIsLastAndTiesNeverDisplace) {
  const std::vector<SortSpec> specs = *parse_sort(*parse_json(R"("price")"));
  // v(x) builds a one-key value list from a 64-bit integer.
  auto v = [](int64_t x) { return std::vector<SortValue>{SortValue(std::in_place_index<3>, x)}; };
  SortCollector collector(2, specs);
  collector.offer(v(5), 7, 0, nullptr);
  collector.offer(v(5), 3, 0, nullptr);
  ASSERT_TRUE(collector.is_full());
  collector.offer(v(5), 1, 0, nullptr);  // equal values: dropped even with a lower doc
  collector.offer(v(6), 0, 0, nullptr);  // after: dropped
  collector.offer(v(4), 9, 0, nullptr);  // before: displaces doc 7 (the larger doc of the tie)
  std::vector<uint32_t> docs;
  for (const SortedHit& hit : std::move(collector).into_sorted()) docs.push_back(hit.doc);
  EXPECT_EQ(docs, (std::vector<uint32_t>{9, 3}));
}

// A naive model of the sorted collector: linear scan for the entry that ranks last.
void naive_sorted_offer(uint64_t k, std::span<const SortSpec> specs,
                        const std::optional<std::vector<SortValue>>& after, SortedHit hit,
                        std::vector<SortedHit>& held) {
  // The position compares as the collector reads it (numbers by value across kinds).
  if (after && compare_with_position(hit.values, *after, specs) <= 0) return;
  // search_after filters before the capacity check, so dropped hits never occupy a slot.
  if (held.size() < k) {
    held.push_back(std::move(hit));
    return;
  }
  // With k 0, held stays empty and held[last] would be out of range.
  if (k == 0) return;
  size_t last = 0;
  for (size_t i = 1; i < held.size(); ++i) {
    const auto order = compare_sort_lists(held[i].values, held[last].values, specs);
    // Finds the hit that ranks last: greatest values, and among equal values the larger doc.
    if (order > 0 || (order == 0 && held[i].doc > held[last].doc)) last = i;
  }
  // Only a strictly earlier value list displaces; equal values with a lower doc are dropped.
  if (compare_sort_lists(hit.values, held[last].values, specs) < 0) held[last] = std::move(hit);
}

// 500 random rounds build 1 to 3 segments of 1 to 30 docs. Prices run from -2 to 5 and names are
// drawn from five values; each field is missing a quarter of the time. Each round uses 0 to 2 sort
// keys, search_after in a third of rounds, and k from 0 to 9.
TEST(SortCollector, MatchesNaiveModel) {
  std::mt19937 rng(7);
  const char* names[] = {"a", "b", "bb", "c", "a long keyword value past the small buffer"};
  const char* keys[] = {R"("price")", R"({"price": "desc"})",
                        R"({"price": {"order": "desc", "missing": "_first"}})",
                        R"("name")", R"({"name": {"order": "desc"}})",
                        R"({"name": {"missing": "_first"}})", R"("_score")",
                        R"({"_score": "asc"})", R"("_doc")"};
  for (int round = 0; round < 500; ++round) {
    std::vector<std::shared_ptr<SegmentReader>> segments;
    const int segment_count = 1 + static_cast<int>(rng() % 3);
    for (int s = 0; s < segment_count; ++s) {
      std::vector<std::string> docs;
      const uint32_t n = 1 + rng() % 30;
      for (uint32_t d = 0; d < n; ++d) {
        Object doc;
        if (rng() % 4 != 0) doc.insert_or_assign("price", Value(int64_t(rng() % 8) - 2));
        if (rng() % 4 != 0) doc.insert_or_assign("name", Value(names[rng() % 5]));
        docs.push_back(to_json(Value(std::move(doc))));
      }
      segments.push_back(build_segment(static_cast<uint64_t>(s + 1), kPriceMapping, docs));
    }
    std::string sort = "[";
    const int key_count = static_cast<int>(rng() % 3);
    for (int i = 0; i < key_count; ++i) sort += std::string(i ? "," : "") + keys[rng() % 9];
    sort += "]";
    const std::vector<SortSpec> specs = *parse_sort(*parse_json(sort));
    std::optional<std::vector<SortValue>> after;
    if (rng() % 3 == 0) {
      after = parse_search_after(
          parse_json(rng() % 2 ? R"([1, "b", 3])" : R"([null, "bb"])")->as_array());
    }
    const uint64_t k = rng() % 10;
    const bool scored = sort_needs_scores(specs);

    SortCollector merged(k, specs);
    std::vector<SortedHit> naive;
    for (const auto& segment : segments) {
      SortCollector collector(k, specs, after);
      auto feed = SortSegmentCollector::create(collector, *segment);
      ASSERT_TRUE(feed.ok());
      // Reads each doc's sort values directly, so the naive model ranks on the same values the
      // feed uses.
      auto keys_of = SegmentSortValues::resolve(*segment, specs);
      ASSERT_TRUE(keys_of.ok());
      std::vector<SortedHit> held;
      std::vector<uint32_t> docs(segment->doc_count());
      std::vector<float> scores(segment->doc_count());
      for (uint32_t d = 0; d < segment->doc_count(); ++d) {
        docs[d] = d;
        scores[d] = static_cast<float>(rng() % 4);
      }
      // Fed one by one or in runs of random length: both must keep the same hits.
      for (uint32_t d = 0; d < segment->doc_count();) {
        // Runs are 1 to 40 docs, clipped to what is left, and each run goes either to
        // collect_batch or to collect one doc at a time.
        const uint32_t run = std::min<uint32_t>(segment->doc_count() - d, 1 + rng() % 40);
        if (rng() % 2) {
          feed->collect_batch(docs.data() + d, scores.data() + d, run);
        } else {
          for (uint32_t i = d; i < d + run; ++i) feed->collect(i, scores[i]);
        }
        d += run;
      }
      for (uint32_t d = 0; d < segment->doc_count(); ++d) {
        const float score = scores[d];
        // The score is kept only when a sort key reads scores, and stays 0 otherwise.
        SortedHit hit{std::vector<SortValue>(specs.size()), segment.get(), d,
                      scored ? score : 0};
        for (size_t i = 0; i < specs.size(); ++i) keys_of->value(i, d, hit.score, hit.values[i]);
        naive_sorted_offer(k, specs, after, std::move(hit), held);
      }
      EXPECT_EQ(feed->count(), segment->doc_count());
      merged.merge_from(std::move(collector));
      // Each segment's naive survivors are re-offered in rank order into the running list, without
      // search_after, which was already applied.
      std::stable_sort(held.begin(), held.end(), [&](const SortedHit& a, const SortedHit& b) {
        const auto order = compare_sort_lists(a.values, b.values, specs);
        return order != 0 ? order < 0 : a.doc < b.doc;
      });
      for (SortedHit& hit : held) naive_sorted_offer(k, specs, std::nullopt, hit, naive);
    }
    std::stable_sort(naive.begin(), naive.end(), [&](const SortedHit& a, const SortedHit& b) {
      const auto order = compare_sort_lists(a.values, b.values, specs);
      return order != 0 ? order < 0 : a.doc < b.doc;
    });
    // Hits tied on every value and the doc number (from different segments) may come in either
    // order, so compare values, docs and scores.
    auto summary = [](const std::vector<SortedHit>& hits) {
      std::vector<std::string> out;
      for (const SortedHit& hit : hits) {
        out.push_back(values_json(hit.values) + "#" + std::to_string(hit.doc));
      }
      return out;
    };
    EXPECT_EQ(summary(std::move(merged).into_sorted()), summary(naive))
        << "round " << round << " sort " << sort;
  }
}

// 400 docs carry keyword names longer than the small buffer, with suffixes 1000 + (d * 7919) %
// 1000 and prices d % 13. After 40 collects fill capacity 20, the next 360 must not allocate, even
// when long names replace held ones. A capacity of one billion must also stay under 1 MiB.
TEST(SortCollector, SteadyStateAndHugeCapacityDoNotAllocate) {
  std::vector<std::string> docs;
  for (int d = 0; d < 400; ++d) {
    docs.push_back(R"({"name": "a keyword value longer than the small buffer )" +
                   std::to_string(1000 + (d * 7919) % 1000) + R"(", "price": )" +
                   std::to_string(d % 13) + "}");
  }
  auto segment = build_segment(1, kPriceMapping, docs);
  const std::vector<SortSpec> specs = *parse_sort(*parse_json(R"(["name", "price", "_score"])"));
  SortCollector collector(20, specs);
  auto feed = SortSegmentCollector::create(collector, *segment);
  ASSERT_TRUE(feed.ok());
  for (uint32_t d = 0; d < 40; ++d) feed->collect(d, 1);
  {
    AllocationCounter counter;
    for (uint32_t d = 40; d < 400; ++d) feed->collect(d, static_cast<float>(d));
    EXPECT_EQ(counter.allocations(), 0u);
  }
  AllocationCounter counter;
  SortCollector huge(1'000'000'000, specs);
  EXPECT_LT(counter.bytes(), size_t{1} << 20);
}

// ---- Collapse ----

struct CollapsedPage {
  std::vector<std::pair<uint64_t, uint32_t>> hits;  // (segment id, doc)
  uint64_t total = 0;
};

// Scores are given per segment and document.
CollapsedPage run_collapse(const std::vector<std::shared_ptr<SegmentReader>>& segments,
                           const std::vector<std::vector<float>>& scores, std::string_view field,
                           uint64_t size, uint64_t from) {
  CollapsedPage page;
  CollapseCollector merged;
  for (size_t s = 0; s < segments.size(); ++s) {
    CollapseCollector collector;
    auto feed = CollapseSegmentCollector::create(collector, *segments[s], field);
    EXPECT_TRUE(feed.ok());
    for (uint32_t d = 0; d < segments[s]->doc_count(); ++d) feed->collect(d, scores[s][d]);
    page.total += feed->count();
    // This merge_from takes the per-segment collector as an lvalue, not moved.
    merged.merge_from(collector);
  }
  // Keeps size + from groups, then skip_first drops the first from.
  std::vector<ScoredHit> hits = std::move(merged).into_sorted(page_capacity(size, from));
  skip_first(hits, from);
  for (const ScoredHit& hit : hits) page.hits.emplace_back(hit.segment->segment_id(), hit.doc);
  return page;
}

// In the first case, group a keeps doc 1 (3), b keeps doc 2 (2), and docs 3 and 4 share the absent
// group, where doc 4 (0.7) wins; the page ranks by score. Across segments, long
// 4607182418800017408 and double 1.0 share one group, where doubles' doc 0 (score 5) wins. Long 2
// and double 2.0 stay separate, so their tied hits both appear, the earlier segment first. With
// size 1 and from 1, two groups are kept (docs 1 and 2), and skipping one leaves doc 2.
TEST(CollapseCollector, Table) {
  const char* mapping =
      R"({"properties": {"k": {"type": "keyword"}, "n": {"type": "long"},
          "b": {"type": "boolean"}}})";
  auto keywords = build_segment(1, mapping,
                                {R"({"k": "a"})", R"({"k": "a"})", R"({"k": "b"})", R"({})",
                                 R"({"b": true})"});
  // 4607182418800017408 is the bit pattern of 1.0.
  auto longs = build_segment(2, mapping, {R"({"n": 4607182418800017408})", R"({"n": 2})"});
  auto doubles = build_segment(3, R"({"properties": {"n": {"type": "double"}}})",
                               {R"({"n": 1.0})", R"({"n": 2.0})"});
  using Hits = std::vector<std::pair<uint64_t, uint32_t>>;
  struct Case {
    const char* what;
    std::vector<std::shared_ptr<SegmentReader>> segments;
    std::vector<std::vector<float>> scores;
    const char* field;
    uint64_t size;
    uint64_t from;
    Hits page;
    uint64_t total;
  };
  const std::vector<Case> cases = {
      {"best hit per key; documents without the field form one group", {keywords},
       {{1, 3, 2, 0.5, 0.7}}, "k", 10, 0, {{1, 1}, {1, 2}, {1, 4}}, 5},
      {"the first stored hit survives equal scores", {keywords}, {{3, 3, 3, 1, 1}}, "k", 10, 0,
       {{1, 0}, {1, 2}, {1, 3}}, 5},
      {"boolean columns collapse into the absent group", {keywords}, {{1, 1, 1, 1, 9}}, "b", 10,
       0, {{1, 4}}, 5},
      {"an unknown field is one group", {keywords}, {{1, 2, 1, 1, 1}}, "zz", 10, 0, {{1, 1}}, 5},
      {"integers and float bit patterns share keys across segments", {longs, doubles},
       {{1, 1}, {5, 1}}, "n", 10, 0, {{3, 0}, {2, 1}, {3, 1}}, 4},
      {"earlier segments win ties when merging", {longs, doubles}, {{1, 1}, {1, 1}}, "n", 10, 0,
       {{2, 0}, {2, 1}, {3, 1}}, 4},
      {"keep k groups, then skip from", {keywords}, {{1, 3, 2, 0.5, 0.7}}, "k", 1, 1, {{1, 2}},
       5},
      {"size 0 still counts", {keywords}, {{1, 3, 2, 0.5, 0.7}}, "k", 0, 0, {}, 5},
  };
  for (const Case& c : cases) {
    CollapsedPage page = run_collapse(c.segments, c.scores, c.field, c.size, c.from);
    EXPECT_EQ(page.hits, c.page) << c.what;
    // The total counts every fed document, not groups, so it stays 5 even when size is 0.
    EXPECT_EQ(page.total, c.total) << c.what;
  }
}

}  // namespace
}  // namespace kesa
