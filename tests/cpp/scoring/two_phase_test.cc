// Two-phase iteration through the combinators: results as with exact iteration, and the costly
// test asked only about documents every cheap test accepted.
#include "kesa/scoring/two_phase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <vector>

#include "kesa/scoring/conjunction.h"

namespace kesa {
namespace {

using Docs = std::vector<uint32_t>;

// Candidates found cheaply, of which `matching` match; every document it confirms is logged.
// Each match scores 1.0.
class CostlyScorer final : public TwoPhaseScorer<CostlyScorer> {
 public:
  // The log is held by reference, so the vector passed in must outlive the scorer; the tests read
  // it afterwards to see which candidates the costly test was asked about.
  CostlyScorer(Docs candidates, std::set<uint32_t> matching, Docs& log)
      : candidates_(std::move(candidates)), matching_(std::move(matching)), log_(log) {}
  float score() override { return 1.0f; }

 private:
  friend class TwoPhaseScorer<CostlyScorer>;
  uint32_t at() const { return i_ < candidates_.size() ? candidates_[i_] : NO_MORE_DOCS; }
  uint32_t first_candidate() { return at(); }
  uint32_t next_candidate() {
    ++i_;
    return at();
  }
  uint32_t candidate_at_least(uint32_t target) {
    while (at() < target) ++i_;
    return at();
  }
  // Each call appends the current candidate before answering, so refused candidates show up in the
  // log too.
  bool confirm() {
    log_.push_back(candidate());
    return matching_.count(candidate()) != 0;
  }

  Docs candidates_;
  std::set<uint32_t> matching_;
  Docs& log_;
  size_t i_ = 0;
};

// Exact documents, each scoring 0.25.
class CheapScorer final : public Scorer {
 public:
  explicit CheapScorer(Docs docs) : docs_(std::move(docs)) {}
  uint32_t doc() const override { return i_ < docs_.size() ? docs_[i_] : NO_MORE_DOCS; }
  // The index stops at the end, so calling next() again after the last document keeps returning
  // NO_MORE_DOCS, as the check after each case's loop expects.
  uint32_t next() override {
    if (i_ < docs_.size()) ++i_;
    return doc();
  }
  uint32_t advance(uint32_t target) override {
    while (doc() < target) ++i_;
    return doc();
  }
  float score() override { return 0.25f; }

 private:
  Docs docs_;
  size_t i_ = 0;
};

std::unique_ptr<Scorer> cheap(Docs docs) { return std::make_unique<CheapScorer>(std::move(docs)); }
std::unique_ptr<Scorer> costly(Docs candidates, std::set<uint32_t> matching, Docs& log) {
  return std::make_unique<CostlyScorer>(std::move(candidates), std::move(matching), log);
}

ScorerList list_of(std::unique_ptr<Scorer> a, std::unique_ptr<Scorer> b) {
  ScorerList scorers;
  scorers.push_back(std::move(a));
  scorers.push_back(std::move(b));
  return scorers;
}

std::unique_ptr<Scorer> conjunction(std::unique_ptr<Scorer> a, std::unique_ptr<Scorer> b,
                                    std::vector<uint64_t> costs) {
  // EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in functions
  // returning void. The costs go one per clause, in list order; the cases change them to change
  // which clause leads.
  auto made = ConjunctionScorer::create(list_of(std::move(a), std::move(b)), costs);
  EXPECT_TRUE(made.ok());
  return std::move(made).value();
}

std::unique_ptr<Scorer> excluding(std::unique_ptr<Scorer> required, std::unique_ptr<Scorer> out) {
  ScorerList excluded;
  excluded.push_back(std::move(out));
  return std::make_unique<ReqExclScorer>(std::move(required), std::move(excluded));
}

TEST(TwoPhase, CombinatorsConfirmOnlyWhatTheCheapTestsAccept) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Scorer>(Docs& first_log, Docs& second_log)> build;
    Docs docs;
    std::vector<float> scores;
    Docs first_confirmed;
    Docs second_confirmed;
  };
  const Case cases[] = {
      {"conjunction led by the cheap clause",
       [](Docs& log, Docs&) {
         // Only candidates the cheap list also holds are confirmed, giving the log 2, 5, 8, 11.
         // The match 3 is never asked about, because 3 is not in the cheap list. The hits 2 and 11
         // score 0.25 + 1.0 = 1.25.
         return conjunction(cheap({2, 5, 8, 11}), costly({1, 2, 3, 5, 8, 9, 11}, {2, 3, 11}, log),
                            {4, 7});
       },
       {2, 11}, {1.25f, 1.25f}, {2, 5, 8, 11}, {}},
      {"conjunction led by the costly clause",
       [](Docs& log, Docs&) {
         // The costs are swapped here, yet the log is the same: the costly clause's candidates 1,
         // 3 and 9 are still dropped by the cheap clause before any confirm.
         return conjunction(cheap({2, 5, 8, 11}), costly({1, 2, 3, 5, 8, 9, 11}, {2, 3, 11}, log),
                            {10, 1});
       },
       {2, 11}, {1.25f, 1.25f}, {2, 5, 8, 11}, {}},
      {"two costly clauses: the second asked after the first accepted",
       [](Docs& a, Docs& b) {
         // The two approximations share 2, 4 and 6, and the first confirms each of them. It
         // accepts 2 and 6, so the second is asked only about those: it refuses 2 and accepts 6,
         // which scores 1 + 1.
         return conjunction(costly({1, 2, 4, 6}, {2, 6}, a), costly({2, 4, 6, 8}, {4, 6, 8}, b),
                            {1, 2});
       },
       {6}, {2.0f}, {2, 4, 6}, {2, 6}},
      {"costly exclusion asked about required documents only",
       [](Docs& log, Docs&) {
         // The costly test is asked only about required documents that are also its candidates: 1,
         // 4 and 9, but not 7. It rejects 4, and 7 passes without any test.
         return excluding(cheap({1, 4, 7, 9}), costly({0, 1, 2, 4, 5, 9}, {4, 5}, log));
       },
       {1, 7, 9}, {0.25f, 0.25f, 0.25f}, {1, 4, 9}, {}},
      {"cheap exclusion before the required costly test",
       [](Docs& log, Docs&) { return excluding(costly({1, 3, 5, 7}, {3, 5, 7}, log), cheap({3})); },
       {5, 7}, {1.0f, 1.0f}, {1, 5, 7}, {}},
      {"conjunction over an exclusion with a costly required clause",
       [](Docs& log, Docs&) {
         // The excluding scorer scores its required clause's 1.0, so each hit scores 0.25 + 1.0.
         // Candidate 1 is not in the cheap list and 5 is excluded, so neither is confirmed.
         return conjunction(cheap({3, 5, 7}),
                            excluding(costly({1, 3, 5, 7}, {3, 7}, log), cheap({5})), {3, 4});
       },
       {3, 7}, {1.25f, 1.25f}, {3, 7}, {}},
      {"costly optional clause adds only where it matches",
       [](Docs& log, Docs&) {
         // The optional clause is tested only at the required documents 2 and 3, never at 6; only
         // 3 gains its 1.0.
         ScorerList optional;
         optional.push_back(costly({2, 3, 6}, {3, 6}, log));
         return std::make_unique<ReqOptScorer>(cheap({1, 2, 3}), std::move(optional));
       },
       {1, 2, 3}, {0.25f, 0.25f, 1.25f}, {2, 3}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Docs first_log, second_log;
    std::unique_ptr<Scorer> scorer = c.build(first_log, second_log);
    Docs docs;
    std::vector<float> scores;
    // Iteration reads doc() first, so a freshly built scorer must already stand on its first
    // match.
    for (uint32_t d = scorer->doc(); d != NO_MORE_DOCS; d = scorer->next()) {
      docs.push_back(d);
      scores.push_back(scorer->score());
    }
    EXPECT_EQ(docs, c.docs);
    EXPECT_EQ(scores, c.scores);
    EXPECT_EQ(first_log, c.first_confirmed);
    EXPECT_EQ(second_log, c.second_confirmed);
    EXPECT_EQ(scorer->next(), NO_MORE_DOCS);
  }
}

TEST(TwoPhase, ExactIterationAfterTheApproximationMoved) {
  Docs log;
  CostlyScorer fresh({1, 2, 4, 6, 9}, {4, 9}, log);
  // Nobody moved it: doc() finds the first match, testing the candidates before it once each.
  EXPECT_EQ(fresh.doc(), 4u);
  // Already standing on 4, advance(4) tests nothing more: the log is still 1, 2, 4.
  EXPECT_EQ(fresh.advance(4), 4u);
  EXPECT_EQ(log, (Docs{1, 2, 4}));
  EXPECT_EQ(fresh.advance(5), 9u);
  EXPECT_EQ(fresh.next(), NO_MORE_DOCS);
  EXPECT_FALSE(fresh.matches());

  log.clear();
  CostlyScorer moved({1, 2, 4, 6, 9}, {4, 9}, log);
  EXPECT_EQ(moved.approximate_advance(2), 2u);
  EXPECT_TRUE(log.empty());
  EXPECT_FALSE(moved.matches());
  // The second call does not test again; the log at the end holds 2 only once.
  EXPECT_FALSE(moved.matches());
  // An exact advance onto a candidate already refused moves on to the next match.
  EXPECT_EQ(moved.advance(2), 4u);
  // next() leaves the candidate it stands on untested: it moves past it.
  EXPECT_EQ(moved.approximate_next(), 6u);
  // Only 9 joins the log here; the 6 it stood on is never tested.
  EXPECT_EQ(moved.next(), 9u);
  EXPECT_EQ(log, (Docs{2, 4, 9}));
  EXPECT_TRUE(matches_doc(moved, 9));
  EXPECT_FALSE(matches_doc(moved, 10));
}

}  // namespace
}  // namespace kesa
