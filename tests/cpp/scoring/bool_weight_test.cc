/*
 * Tests BoolWeight and the combining scorers behind it. BoolFixture indexes nine short text
 * documents in one segment and recomputes each term's expected score from hand-counted frequencies
 * and lengths through plain_idf and plain_score, so every clause combination can be checked
 * against exact float sums. Later tests run ConjunctionScorer, DisjunctionScorer and
 * MaxScoreScorer over ListScorer, a fixed list of hits, to pin down advance, threshold and pruning
 * behaviour. The last test wraps the scoring loops in an AllocationCounter and requires zero
 * allocations.
 */
#include "kesa/scoring/bool_weight.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "allocation_counter.h"
#include "kesa/scoring/bulk_disjunction.h"
#include "kesa/scoring/conjunction.h"
#include "kesa/scoring/disjunction.h"
#include "kesa/scoring/maxscore.h"
#include "kesa/scoring/term_weight.h"
#include "scoring_fixture.h"

namespace kesa {
namespace {

using scoring_testing::all_hits;
using scoring_testing::Hit;
using scoring_testing::make_snapshot;
using scoring_testing::plain_idf;
using scoring_testing::plain_score;
using scoring_testing::supplier_of;
using scoring_testing::TopK;

// The snapshot gives t the average length kAvgdl, so TermWeight scores with the same statistics
// that term_score uses.
class BoolFixture : public ::testing::Test {
 protected:
  // Lengths 3, 3, 2, 4, 2, 1, 4, 1, 2.
  BoolFixture()
      : segment_(testing::build_segment(1, R"({"properties": {"t": {"type": "text"}}})",
                                        {
                                            R"({"t": "a b c"})", R"({"t": "a a d"})",
                                            R"({"t": "b c"})", R"({"t": "c d e f"})",
                                            R"({"t": "a b"})", R"({"t": "d"})",
                                            R"({"t": "b b b c"})", R"({"t": "e"})",
                                            R"({"t": "a d"})",
                                        })),
        snapshot_(make_snapshot({segment_}, {{"t", kAvgdl}})) {}

  // 3 + 3 + 2 + 4 + 2 + 1 + 4 + 1 + 2 = 22 tokens over 9 documents.
  static constexpr float kAvgdl = static_cast<float>(22.0 / 9.0);

  // The term's score on the document computed from the formulas, 0 when it does not occur.
  static float term_score(const std::string& term, uint32_t doc) {
    // Frequencies counted from the documents: doc 1 holds a twice and doc 6 holds b three times.
    static const std::map<std::string, std::map<uint32_t, float>> freqs = {
        {"a", {{0, 1}, {1, 2}, {4, 1}, {8, 1}}},
        {"b", {{0, 1}, {2, 1}, {4, 1}, {6, 3}}},
        {"c", {{0, 1}, {2, 1}, {3, 1}, {6, 1}}},
        {"d", {{1, 1}, {3, 1}, {5, 1}, {8, 1}}},
        {"e", {{3, 1}, {7, 1}}},
    };
    static const float lengths[] = {3, 3, 2, 4, 2, 1, 4, 1, 2};
    const auto& postings = freqs.at(term);
    const auto it = postings.find(doc);
    if (it == postings.end()) return 0;
    // The document frequency is the number of postings for the term, for example 4 for a and 2 for
    // e, out of 9 documents.
    const float idf = plain_idf(9, static_cast<double>(postings.size()));
    return plain_score(idf, it->second, lengths[doc], kAvgdl);
  }

  WeightList terms(std::initializer_list<const char*> names, bool filter_mode) const {
    WeightList weights;
    // filter_mode goes straight to TermWeight; the tests pass true for must_not and filter
    // clauses, which score as constants.
    for (const char* name : names) weights.push_back(TermWeight::create(snapshot_, "t", name, filter_mode));
    return weights;
  }

  std::shared_ptr<SegmentReader> segment_;
  SearchSnapshot snapshot_;
};

TEST_F(BoolFixture, MatchesAndScoresOfClauseCombinations) {
  const auto S = term_score;
  struct Case {
    const char* name;
    std::initializer_list<const char*> must, should, must_not, filter;
    std::vector<uint32_t> docs;
    std::function<float(uint32_t)> score;
  };
  // Must a with filter b keeps only docs in both, 0 and 4. A must_not with nothing positive
  // matches nothing. An absent must term empties the conjunction, while an absent should term
  // simply drops out.
  const Case cases[] = {
      {"must+filter adds 1.0 per filter term", {"a"}, {}, {}, {"b"}, {0, 4},
       [&](uint32_t d) { return S("a", d) + 1.0f; }},
      {"filter alone scores 1.0", {}, {}, {}, {"b"}, {0, 2, 4, 6}, [](uint32_t) { return 1.0f; }},
      {"two filters", {}, {}, {}, {"a", "b"}, {0, 4}, [](uint32_t) { return 2.0f; }},
      {"should only adds to must", {"a"}, {"b"}, {}, {}, {0, 1, 4, 8},
       [&](uint32_t d) { return S("a", d) + S("b", d); }},
      {"should with must_not", {}, {"a", "b"}, {"c"}, {}, {1, 4, 8},
       [&](uint32_t d) { return S("a", d) + S("b", d); }},
      {"must_not alone", {}, {}, {"c"}, {}, {}, nullptr},
      {"no clauses", {}, {}, {}, {}, {}, nullptr},
      {"absent must term", {"a", "zzz"}, {}, {}, {}, {}, nullptr},
      {"absent should term leaves one scorer", {}, {"a", "zzz"}, {}, {}, {0, 1, 4, 8},
       [&](uint32_t d) { return S("a", d); }},
      {"conjunction", {"d", "e"}, {}, {}, {}, {3}, [&](uint32_t d) { return S("e", d) + S("d", d); }},
      {"required, excluded and optional", {"b"}, {"a"}, {"c"}, {}, {4},
       [&](uint32_t d) { return S("b", d) + S("a", d); }},
      {"required sum first, then optional", {"a"}, {"b"}, {}, {"d"}, {1, 8},
       [&](uint32_t d) { return S("a", d) + 1.0f + S("b", d); }},
      {"three should clauses", {}, {"a", "b", "e"}, {}, {}, {0, 1, 2, 3, 4, 6, 7, 8},
       [&](uint32_t d) { return S("a", d) + S("b", d) + S("e", d); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // must and should terms score normally, while must_not and filter terms are built in filter
    // mode.
    BoolWeight weight(terms(c.must, false), terms(c.should, false), terms(c.must_not, true),
                      terms(c.filter, true));
    const std::vector<Hit> hits = all_hits(weight, *segment_);
    ASSERT_EQ(hits.size(), c.docs.size());
    for (size_t i = 0; i < hits.size(); ++i) {
      EXPECT_EQ(hits[i].doc, c.docs[i]);
      // Scores are compared exactly, so each lambda adds its terms in the order the scorer does; a
      // different order of float additions could change the last bit.
      EXPECT_EQ(hits[i].score, c.score(c.docs[i])) << "doc " << c.docs[i];
    }
  }
}

TEST_F(BoolFixture, SupplierCostAndCheapestClauseLeads) {
  BoolWeight required(terms({"a", "e"}, false), terms({"b"}, false), {}, terms({"c"}, true));
  auto supplier = supplier_of(required, *segment_);
  // The cheapest required clause sets the cost: e has 2 postings against 4 for a and for the
  // filter c.
  EXPECT_EQ(supplier->cost(), 2u);
  BoolWeight optional({}, terms({"a", "e"}, false), {}, {});
  // A disjunction costs the sum of its clauses, 4 for a plus 2 for e.
  EXPECT_EQ((*optional.scorer(*segment_))->cost(), 6u);
}

TEST_F(BoolFixture, BulkPathOnlyForSeveralShouldClauses) {
  struct Case {
    const char* name;
    std::initializer_list<const char*> must, should, must_not;
    bool takes;
  };
  const Case cases[] = {
      {"two should", {}, {"a", "b"}, {}, true},
      {"one should", {}, {"a"}, {}, false},
      {"one should matching", {}, {"a", "zzz"}, {}, false},
      {"with must", {"c"}, {"a", "b"}, {}, false},
      {"with must_not", {}, {"a", "b"}, {"c"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoolWeight weight(terms(c.must, false), terms(c.should, false), terms(c.must_not, true), {});
    TopK top(10, false);
    // collect_all holds a count only when the bulk path took the query; otherwise the optional is
    // empty.
    auto fed = weight.collect_all(*segment_, top, 0);
    ASSERT_TRUE(fed.ok());
    EXPECT_EQ(fed->has_value(), c.takes);
  }
  BoolWeight weight({}, terms({"a", "b"}, false), {}, {});
  TopK top(10, false);
  // a or b covers docs 0, 1, 2, 4, 6 and 8, six collected hits.
  EXPECT_EQ(**weight.collect_all(*segment_, top, 0), 6u);
  for (const Hit& hit : top.sorted()) EXPECT_EQ(hit.score, term_score("a", hit.doc) + term_score("b", hit.doc));
}

// A scorer over a fixed list, for properties of the combinators alone.
class ListScorer final : public Scorer {
 public:
  explicit ListScorer(std::vector<Hit> hits) : hits_(std::move(hits)) {}
  // Once the index passes the end, doc reports NO_MORE_DOCS, so next and advance stay there.
  uint32_t doc() const override { return i_ < hits_.size() ? hits_[i_].doc : NO_MORE_DOCS; }
  uint32_t next() override {
    if (i_ < hits_.size()) ++i_;
    return doc();
  }
  // The walk is linear; a target at or below the current doc leaves the position unchanged.
  uint32_t advance(uint32_t target) override {
    while (doc() < target) ++i_;
    return doc();
  }
  float score() override { return hits_[i_].score; }
  // The largest listed score, or 0 for an empty list; the tests below treat it as the clause's
  // bound.
  float max_score() const override {
    float best = 0;
    for (const Hit& hit : hits_) best = std::max(best, hit.score);
    return best;
  }

 private:
  std::vector<Hit> hits_;
  size_t i_ = 0;
};

// Unwraps a create Result, recording a test failure when it is not ok.
std::unique_ptr<Scorer> made(Result<std::unique_ptr<Scorer>> scorer) {
  EXPECT_TRUE(scorer.ok());
  return std::move(scorer).value();
}

ScorerList lists(std::vector<std::vector<Hit>> all) {
  ScorerList scorers;
  for (auto& hits : all) scorers.push_back(std::make_unique<ListScorer>(std::move(hits)));
  return scorers;
}

TEST(Combinators, EmptyListsAreRefused) {
  // Each create refuses an empty list with an invalid query error instead of building a scorer.
  EXPECT_EQ(ConjunctionScorer::create({}).error().display(),
            "invalid query: conjunction needs at least one scorer");
  EXPECT_EQ(MaxScoreScorer::create({}).error().display(), "invalid query: MaxScore needs at least one scorer");
  EXPECT_EQ(DisjunctionScorer::create({}).error().display(),
            "invalid query: disjunction needs at least one scorer");
}

TEST(Combinators, MaxScoreDropsZeroScoresWhileTheHeapKeepsThem) {
  const std::vector<std::vector<Hit>> postings = {{{1, 0.0f}, {3, 2.0f}}, {{1, 0.0f}, {2, 1.0f}}};
  auto max_score = made(MaxScoreScorer::create(lists(postings)));
  std::vector<uint32_t> docs;
  for (uint32_t d = max_score->doc(); d != NO_MORE_DOCS; d = max_score->next()) docs.push_back(d);
  // Doc 1 scores 0 in both lists. MaxScore skips it, while the heap disjunction below still emits
  // it.
  EXPECT_EQ(docs, (std::vector<uint32_t>{2, 3}));

  auto heap = made(DisjunctionScorer::create(lists(postings)));
  docs.clear();
  for (uint32_t d = heap->doc(); d != NO_MORE_DOCS; d = heap->next()) docs.push_back(d);
  EXPECT_EQ(docs, (std::vector<uint32_t>{1, 2, 3}));
}

TEST(Combinators, AdvanceStaysAndSkips) {
  auto conjunction = made(ConjunctionScorer::create(
      lists({{{1, 1}, {4, 1}, {7, 1}, {9, 1}}, {{2, 1}, {4, 1}, {9, 1}}})));
  // The conjunction starts on the first doc common to both lists. Advancing to 3 stays on 4,
  // advancing to 5 jumps to 9, and after that next keeps returning NO_MORE_DOCS.
  EXPECT_EQ(conjunction->doc(), 4u);
  EXPECT_EQ(conjunction->advance(3), 4u);
  EXPECT_EQ(conjunction->advance(5), 9u);
  EXPECT_EQ(conjunction->next(), NO_MORE_DOCS);
  EXPECT_EQ(conjunction->next(), NO_MORE_DOCS);

  auto heap = made(DisjunctionScorer::create(lists({{{1, 1}, {5, 1}}, {{2, 1}, {5, 2}, {8, 1}}})));
  EXPECT_EQ(heap->advance(4), 5u);
  // Both lists hold doc 5, so its score is 1 + 2.
  EXPECT_EQ(heap->score(), 3.0f);
  EXPECT_EQ(heap->advance(6), 8u);
  EXPECT_EQ(heap->next(), NO_MORE_DOCS);

  auto max_score = made(MaxScoreScorer::create(lists({{{1, 1}, {5, 1}}, {{2, 1}, {5, 2}, {8, 1}}})));
  EXPECT_EQ(max_score->advance(4), 5u);
  EXPECT_EQ(max_score->score(), 3.0f);
  // Advancing to the current doc stays put. The bound is the sum of the clause bounds 1 and 2.
  EXPECT_EQ(max_score->advance(5), 5u);
  EXPECT_EQ(max_score->max_score(), 3.0f);
}

TEST(Combinators, MaxScoreThresholdMakesLowBoundClausesNonEssential) {
  // Clause bounds 1 and 5: at threshold 2 the first clause only completes candidates of the
  // second, so its documents alone are never produced.
  auto max_score = made(MaxScoreScorer::create(lists({{{0, 1}, {3, 1}, {6, 1}}, {{1, 5}, {3, 4}, {8, 2}}})));
  // Before any threshold is set, doc 0 is produced from the low clause alone.
  EXPECT_EQ(max_score->doc(), 0u);
  max_score->set_min_competitive_score(2.0f);
  std::vector<Hit> hits;
  // Iteration resumes with next after the threshold change, so doc 0 is not collected here.
  for (uint32_t d = max_score->next(); d != NO_MORE_DOCS; d = max_score->next()) hits.push_back({d, max_score->score()});
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].doc, 1u);
  EXPECT_EQ(hits[1].doc, 3u);
  // Doc 6 occurs only in the low clause and is skipped; doc 3 sums both clauses, 1 + 4.
  EXPECT_EQ(hits[1].score, 5.0f);
  EXPECT_EQ(hits[2].doc, 8u);
  EXPECT_TRUE(max_score->pruned());
  // A threshold above every bound ends the iterator at once.
  auto ended = made(MaxScoreScorer::create(lists({{{0, 1}, {3, 1}}, {{1, 2}}})));
  // 4 exceeds even the summed bounds 1 + 2, so no document can compete.
  ended->set_min_competitive_score(4.0f);
  EXPECT_EQ(ended->doc(), NO_MORE_DOCS);
  EXPECT_EQ(ended->next(), NO_MORE_DOCS);
}

// Counts what it receives and keeps nothing, so that it allocates nothing itself.
class CountingCollector final : public SegmentCollector {
 public:
  void collect(uint32_t /*doc*/, float score) override {
    ++count;
    sum += score;
  }
  // The scorer reads back threshold as the minimum competitive score.
  float min_competitive_score() const override { return threshold; }
  uint64_t count = 0;
  float sum = 0;
  float threshold = 0;
};

TEST_F(BoolFixture, IteratingAndCollectingDoNotAllocate) {
  const std::vector<std::pair<const char*, std::function<BoolWeight()>>> queries = {
      {"max_score", [&] { return BoolWeight({}, terms({"a", "b", "e"}, false), {}, {}); }},
      {"conjunction with exclusion and optional",
       [&] { return BoolWeight(terms({"b", "c"}, false), terms({"a"}, false), terms({"e"}, true), terms({"d"}, true)); }},
  };
  for (const auto& [name, make] : queries) {
    SCOPED_TRACE(name);
    const BoolWeight weight = make();
    // The scorer is built before the counter starts, so only iterating, scoring and threshold
    // updates are measured.
    auto scorer = (*weight.scorer(*segment_))->get();
    CountingCollector collector;
    testing::AllocationCounter counter;
    for (uint32_t d = scorer->doc(); d != NO_MORE_DOCS; d = scorer->next()) {
      collector.collect(d, scorer->score());
      // Raising the threshold inside the measured loop lets pruning run during the count.
      scorer->set_min_competitive_score(0.5f);
    }
    EXPECT_EQ(counter.allocations(), 0u);
  }
  ScorerList scorers;
  for (const auto& weight : terms({"a", "b", "c"}, false)) scorers.push_back((*weight->scorer(*segment_))->get());
  auto heap = made(DisjunctionScorer::create(std::move(scorers)));
  // Iteration consumes scorers, so the bulk path gets its own set. After the move, clear puts the
  // vector in a known empty state before it is reused.
  scorers.clear();
  for (const auto& weight : terms({"a", "b", "c"}, false)) scorers.push_back((*weight->scorer(*segment_))->get());
  BulkDisjunction bulk(std::move(scorers));
  CountingCollector collector;
  collector.threshold = 0.1f;
  testing::AllocationCounter counter;
  // advance(d + 1) moves the heap the same way next would.
  for (uint32_t d = heap->doc(); d != NO_MORE_DOCS; d = heap->advance(d + 1)) collector.collect(d, heap->score());
  // BulkDisjunction is given the segment's doc count and reads the collector's 0.1 threshold as it
  // runs.
  ASSERT_TRUE(bulk.collect(segment_->doc_count(), collector).ok());
  EXPECT_EQ(counter.allocations(), 0u);
}

}  // namespace
}  // namespace kesa
