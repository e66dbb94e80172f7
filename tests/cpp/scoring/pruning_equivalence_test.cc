// The paths that run a should query (heap disjunction, MaxScore with and without a threshold, bulk
// collection with and without a threshold) must agree on the top hits; without a threshold they
// must also count every match.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <map>
#include <set>

#include "kesa/segment/format.h"
#include "kesa/segment/inverted_index.h"
#include "kesa/segment/norms.h"

#include "kesa/scoring/bool_weight.h"
#include "kesa/scoring/disjunction.h"
#include "kesa/scoring/term_weight.h"
#include "scoring_fixture.h"

namespace kesa {
namespace {

using scoring_testing::drain;
using scoring_testing::Hit;
using scoring_testing::make_snapshot;
using scoring_testing::supplier_of;
using scoring_testing::TopK;

bool close(float a, float b) { return std::fabs(a - b) <= 1e-5f * std::max(1.0f, std::fabs(a)); }

// Scores summed in a different order may differ in the last bits, so two top-k lists agree when
// their scores agree rank by rank and a document present in only one of them scores like the
// lowest hit (a tie at the cut).
void expect_same_top(const std::vector<Hit>& expected, const std::vector<Hit>& actual,
                     const std::string& what) {
  SCOPED_TRACE(what);
  ASSERT_EQ(expected.size(), actual.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(close(expected[i].score, actual[i].score))
        << "rank " << i << ": " << expected[i].score << " vs " << actual[i].score;
  }
  if (expected.empty()) return;
  const float last = expected.back().score;
  for (const Hit& hit : expected) {
    const bool found = std::any_of(actual.begin(), actual.end(),
                                   [&](const Hit& h) { return h.doc == hit.doc; });
    if (!found) {
      EXPECT_TRUE(close(hit.score, last)) << "doc " << hit.doc << " missing";
    }
  }
}

struct Corpus {
  std::shared_ptr<SegmentReader> segment;
  SearchSnapshot snapshot;
  std::vector<std::set<std::string>> terms;  // "k:x" / "t:x" per document
};

// One generated field: each term's postings, and each document's length.
struct GeneratedField {
  std::map<std::string, std::vector<DocFreq>> postings;
  std::vector<uint32_t> lengths;
};

// A segment with a block-encoded field "k" (field 0) and a positional field "t" (field 1),
// written directly so that frequencies and lengths vary freely. The snapshot's average lengths
// are computed from the norms the way a snapshot computes them.
Corpus encode_corpus(uint64_t segment_id, uint32_t doc_count, const GeneratedField& k,
                     const GeneratedField& t) {
  InvertedIndexWriter writer;
  std::vector<float> averages;
  for (uint16_t field = 0; field < 2; ++field) {
    const GeneratedField& generated = field == 0 ? k : t;
    std::vector<uint8_t> norms(doc_count, 0);
    double total = 0;
    for (uint32_t d = 0; d < doc_count; ++d) {
      norms[d] = encode_norm(generated.lengths[d]);
      total += static_cast<float>(decode_norm(norms[d]));
    }
    averages.push_back(static_cast<float>(total / doc_count));
    const Bytes norms_block = encode_norms_block(field, norms);
    std::vector<std::vector<uint32_t>> positions;
    std::vector<std::vector<DocPositions>> positional;
    std::vector<TermPostings> terms;
    for (const auto& [term, docs] : generated.postings) {
      TermPostings entry;
      entry.term = term;
      if (field == 0) {
        entry.docs = docs;
      } else {
        positional.emplace_back();
        for (const DocFreq& posting : docs) {
          positions.emplace_back();
          for (uint32_t i = 0; i < posting.freq; ++i) positions.back().push_back(i);
        }
      }
      terms.push_back(entry);
    }
    if (field == 1) {
      size_t next = 0, index = 0;
      for (const auto& [term, docs] : generated.postings) {
        for (const DocFreq& posting : docs) {
          positional[index].push_back(DocPositions{posting.doc, positions[next++]});
        }
        terms[index].positional_docs = positional[index];
        ++index;
      }
    }
    EXPECT_TRUE(writer.add_field(field, field == 1, terms, std::span<const uint8_t>(norms_block)).ok());
  }
  const std::vector<FieldRecord> fields = {
      {0, "k", FieldType::kKeyword, kFieldFlagIndex | kFieldFlagNorms},
      {1, "t", FieldType::kText, kFieldFlagIndex | kFieldFlagNorms},
  };
  const Bytes inverted = writer.finish();
  auto reader = SegmentReader::open(
      encode_segment(segment_id, doc_count, fields, std::nullopt, {{ComponentType::kInvertedIndex, inverted}}));
  EXPECT_TRUE(reader.ok());
  Corpus corpus;
  corpus.segment = std::move(reader).value();
  corpus.snapshot = make_snapshot({corpus.segment}, {{"k", averages[0]}, {"t", averages[1]}});
  corpus.terms.resize(doc_count);
  for (const auto& [prefix, generated] : {std::pair{"k:", &k}, std::pair{"t:", &t}}) {
    for (const auto& [term, docs] : generated->postings) {
      for (const DocFreq& posting : docs) corpus.terms[posting.doc].insert(prefix + term);
    }
  }
  return corpus;
}

Corpus generate(uint32_t seed, uint32_t doc_count) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> uniform(0, 1);
  GeneratedField fields[2];
  for (int f = 0; f < 2; ++f) {
    GeneratedField& field = fields[f];
    field.lengths.assign(doc_count, 0);
    for (uint32_t d = 0; d < doc_count; ++d) {
      // Term i occurs with probability 0.5 / (i + 1): some terms are common, some rare.
      uint32_t length = 0;
      for (int i = 0; i < 14; ++i) {
        if (uniform(rng) >= 0.5 / (i + 1)) continue;
        // Mostly once, sometimes many times.
        const uint32_t freq = uniform(rng) < 0.8 ? 1 : 1 + static_cast<uint32_t>(rng() % 9);
        field.postings[(f == 0 ? "k" : "w") + std::to_string(i)].push_back({d, freq});
        length += freq;
      }
      if (length > 0) length += static_cast<uint32_t>(rng() % 30);
      field.lengths[d] = length;
    }
  }
  return encode_corpus(seed, doc_count, fields[0], fields[1]);
}

WeightList weights_of(const Corpus& corpus, const std::vector<std::string>& terms) {
  WeightList weights;
  for (const std::string& term : terms) {
    weights.push_back(TermWeight::create(corpus.snapshot, term.substr(0, 1), term.substr(2), false));
  }
  return weights;
}

TEST(PruningEquivalence, ShouldQueriesAgreeOnEveryPath) {
  for (const uint32_t seed : {11u, 12u, 13u}) {
    const Corpus corpus = generate(seed, 5000);
    const SegmentReader& segment = *corpus.segment;
    std::mt19937 rng(seed * 7);
    for (int q = 0; q < 40; ++q) {
      std::vector<std::string> terms;
      const int count = 2 + static_cast<int>(rng() % 3);
      for (int i = 0; i < count; ++i) {
        const bool keyword = rng() % 2;
        terms.push_back(keyword ? "k:k" + std::to_string(rng() % 13)
                                : "t:w" + std::to_string(rng() % 17));
      }
      const size_t k = std::vector<size_t>{1, 10, 50}[rng() % 3];
      std::string what = "seed " + std::to_string(seed) + " k=" + std::to_string(k) + ":";
      for (const auto& term : terms) what += " " + term;
      SCOPED_TRACE(what);

      uint64_t matches = 0;
      for (const auto& document : corpus.terms) {
        matches += std::any_of(terms.begin(), terms.end(),
                               [&](const std::string& t) { return document.count(t) > 0; });
      }

      // Reference: the heap disjunction of the term scorers, nothing skipped.
      ScorerList scorers;
      for (const auto& weight : weights_of(corpus, terms)) {
        auto supplier = supplier_of(*weight, segment);
        if (supplier) scorers.push_back(supplier->get());
      }
      TopK reference(k, false);
      if (!scorers.empty()) drain(**DisjunctionScorer::create(std::move(scorers)), reference);
      EXPECT_EQ(reference.count(), matches);

      BoolWeight weight({}, weights_of(corpus, terms), {}, {});
      for (const bool pruning : {false, true}) {
        const std::string mode = pruning ? " pruning" : " exact";
        TopK max_score(k, pruning);
        bool max_score_pruned = false;
        if (auto supplier = supplier_of(weight, segment)) {
          auto scorer = supplier->get();
          drain(*scorer, max_score);
          max_score_pruned = scorer->pruned();
        }
        expect_same_top(reference.sorted(), max_score.sorted(), "max_score" + mode);

        TopK bulk(k, pruning);
        auto fed = weight.collect_all(segment, bulk, 0);
        ASSERT_TRUE(fed.ok());
        if (fed->has_value()) {
          EXPECT_EQ(**fed, bulk.count());
        }
        if (!fed->has_value()) {
          if (auto supplier = supplier_of(weight, segment)) drain(*supplier->get(), bulk);
        }
        expect_same_top(reference.sorted(), bulk.sorted(), "bulk" + mode);

        if (!pruning) {
          EXPECT_EQ(max_score.count(), matches);
          EXPECT_EQ(bulk.count(), matches);
          EXPECT_FALSE(max_score_pruned);
          EXPECT_FALSE(bulk.pruned());
        } else {
          EXPECT_LE(max_score.count(), matches);
          EXPECT_LE(bulk.count(), matches);
          if (max_score.count() < matches) {
            EXPECT_TRUE(max_score_pruned);
          }
          if (fed->has_value() && bulk.count() < matches) {
            EXPECT_TRUE(bulk.pruned());
          }
        }
      }
    }
  }
}

TEST(PruningEquivalence, WindowBoundCoversEveryBlockOfTheWindow) {
  // "a": 10 documents with "b" at the start, then a block of frequency-1 documents from 2048,
  // then document 2300 holding "a" eight times in the next block. At 2048 the block holding it
  // bounds "a" below the best score so far, but the later block of the same window does not:
  // document 2300 is the best hit and must be found.
  constexpr uint32_t kDocs = 20000;
  GeneratedField k, t;
  k.lengths.assign(kDocs, 1);
  t.lengths.assign(kDocs, 0);
  for (uint32_t d = 0; d < 10; ++d) {
    k.postings["a"].push_back({d, 1});
    k.lengths[d] = 2;
  }
  for (uint32_t d = 0; d < 1640; ++d) k.postings["b"].push_back({d, 1});
  for (uint32_t d = 2048; d < 2176; ++d) k.postings["a"].push_back({d, 1});
  k.postings["a"].push_back({2300, 8});
  k.lengths[2300] = 8;
  t.postings["unused"].push_back({0, 1});
  t.lengths[0] = 1;
  const Corpus corpus = encode_corpus(1, kDocs, k, t);
  auto make = [&] { return BoolWeight({}, weights_of(corpus, {"k:a", "k:b"}), {}, {}); };

  TopK exact(1, false);
  ASSERT_TRUE(make().collect_all(*corpus.segment, exact, 0)->has_value());
  ASSERT_EQ(exact.sorted()[0].doc, 2300u);
  EXPECT_EQ(exact.count(), 1640u + 128 + 1);

  TopK pruned(1, true);
  ASSERT_TRUE(make().collect_all(*corpus.segment, pruned, 0)->has_value());
  EXPECT_EQ(pruned.sorted()[0].doc, 2300u);
  EXPECT_EQ(pruned.sorted()[0].score, exact.sorted()[0].score);
}

// Every (document, score) pair a collector receives, in order.
class Recorder final : public SegmentCollector {
 public:
  void collect(uint32_t doc, float score) override { pairs.emplace_back(doc, score); }
  std::vector<std::pair<uint32_t, float>> pairs;
};

// A bool of must and filter terms is collected in runs by collect_all; it must feed exactly the
// documents and the bit-identical scores the conjunction scorer produces, keyword (block) and
// text (positional) lists alike.
TEST(PruningEquivalence, TermConjunctionsAgreeWithTheScorer) {
  for (const uint32_t seed : {21u, 22u}) {
    const Corpus corpus = generate(seed, 5000);
    const SegmentReader& segment = *corpus.segment;
    std::mt19937 rng(seed * 3);
    for (int q = 0; q < 60; ++q) {
      std::vector<std::string> must, filter;
      const int count = 2 + static_cast<int>(rng() % 3);
      for (int i = 0; i < count; ++i) {
        // Frequent terms, so that most conjunctions match something; now and then one that no
        // document holds.
        const std::string term = rng() % 2 ? "k:k" + std::to_string(rng() % 4)
                                 : rng() % 15 ? "t:w" + std::to_string(rng() % 4)
                                              : std::string("t:absent");
        (rng() % 3 == 0 ? filter : must).push_back(term);
      }
      if (must.empty() && filter.size() < 2) continue;
      std::string what = "seed " + std::to_string(seed) + " must";
      for (const auto& term : must) what += " " + term;
      what += " filter";
      for (const auto& term : filter) what += " " + term;
      SCOPED_TRACE(what);

      uint64_t matches = 0;
      for (const auto& document : corpus.terms) {
        bool all = true;
        for (const auto* list : {&must, &filter}) {
          for (const auto& term : *list) all = all && document.count(term) > 0;
        }
        matches += all;
      }
      WeightList filter_weights;
      for (const std::string& term : filter) {
        filter_weights.push_back(
            TermWeight::create(corpus.snapshot, term.substr(0, 1), term.substr(2), true));
      }
      BoolWeight weight(weights_of(corpus, must), {}, {}, std::move(filter_weights));

      Recorder scored;
      if (auto supplier = supplier_of(weight, segment)) {
        auto scorer = supplier->get();
        for (uint32_t doc = scorer->doc(); doc != NO_MORE_DOCS; doc = scorer->next()) {
          scored.collect(doc, scorer->score());
        }
        EXPECT_TRUE(scorer->status().ok());
      }
      Recorder bulk;
      auto fed = weight.collect_all(segment, bulk, 0);
      ASSERT_TRUE(fed.ok());
      ASSERT_TRUE(fed->has_value());
      EXPECT_EQ(**fed, matches);
      EXPECT_EQ(scored.pairs.size(), matches);
      EXPECT_EQ(bulk.pairs, scored.pairs);
    }
  }
}

}  // namespace
}  // namespace kesa
