// Query execution over one segment built from the Debian package corpus ("description", text,
// standard analyzer): a term query, 2- and 4-term should queries through MaxScore and through the
// windowed bulk collector (with a top-10 threshold, and exact), a 2-term must query and a prefix
// query. Each
// iteration runs the whole query into a top-10 heap; items/s is documents of the segment per
// second, the time per iteration is the query latency.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <queue>
#include <string>
#include <vector>

#include "corpus.h"
#include "kesa/query/create_weight.h"
#include "kesa/query/parser.h"
#include "kesa/scoring/bool_weight.h"
#include "kesa/scoring/search_snapshot.h"
#include "kesa/scoring/term_weight.h"
#include "kesa/segment/builder.h"
#include "kesa/segment/norms.h"

namespace kesa {
namespace {

// The corpus segment, opened once, and a snapshot that holds only that segment, its document count
// and the mean description length that term weights are created against.
struct Fixture {
  std::shared_ptr<SegmentReader> segment;
  SearchSnapshot snapshot;
};

// Built on the first call as a function-local static and shared by every benchmark; any failure
// aborts the process, since no benchmark can run without the segment.
const Fixture& fixture() {
  static const Fixture built = [] {
    Fixture f;
    Mapping mapping =
        std::move(parse_mapping(*parse_json(
                      R"({"properties": {"description": {"type": "text", "analyzer": "standard"}}})")))
            .value();
    mapping.ensure_id_field();
    AnalyzerRegistry analyzers;
    SegmentBuilder builder(1, mapping, analyzers);
    uint64_t counter = 0;
    for (const Value& document : bench::corpus()) {
      if (!builder.add_document(document, counter).ok()) std::abort();
    }
    auto reader = SegmentReader::open(std::move(builder.finish()).value());
    if (!reader.ok()) std::abort();
    f.segment = std::move(reader).value();
    f.snapshot.segments = {f.segment};
    f.snapshot.doc_count = f.segment->doc_count();
    const uint16_t field = f.segment->field_id("description")->field_id;
    // The mean length is the sum of every document's decoded norm divided by the number of norms;
    // for example, norms decoding to 3, 5 and 10 give 18 / 3 = 6.0. Each decoded value is rounded
    // to float before it is added to the double sum.
    const NormsBlock norms = parse_norms_block(*f.segment->norms_block(field)).value();
    double total = 0;
    for (const uint8_t byte : norms.norms) total += static_cast<float>(decode_norm(byte));
    f.snapshot.avg_field_length["description"] = static_cast<float>(total / norms.norms.size());
    return f;
  }();
  return built;
}

// A top-10 min-heap by score that hands out its lowest score once full (or never, when exact).
class TopTen final : public SegmentCollector {
 public:
  // With pruning false, min_competitive_score stays 0, so the scorer is never told it may skip
  // documents.
  explicit TopTen(bool pruning) : pruning_(pruning) {}
  // Fills the heap up to ten entries; after that a hit replaces the lowest entry only when its
  // score is strictly greater. With a lowest score of 2.5, a hit scoring 2.5 is dropped and one
  // scoring 2.6 replaces it.
  void collect(uint32_t doc, float score) override {
    if (heap_.size() < 10) {
      heap_.push({score, doc});
    } else if (score > heap_.top().first) {
      heap_.pop();
      heap_.push({score, doc});
    }
  }
  // Returns 0 until ten hits are held, so no document can be skipped before the top ten is
  // complete.
  float min_competitive_score() const override {
    return pruning_ && heap_.size() == 10 ? heap_.top().first : 0.0f;
  }

 private:
  bool pruning_;
  // std::greater puts the smallest pair on top, which is the lowest score; among equal scores, the
  // smaller document id is on top.
  std::priority_queue<std::pair<float, uint32_t>, std::vector<std::pair<float, uint32_t>>,
                      std::greater<>>
      heap_;
};

std::unique_ptr<Weight> term(const char* text) {
  return TermWeight::create(fixture().snapshot, "description", text, false);
}

// One term weight per text, in the given order, for use as BoolWeight clauses.
WeightList terms(std::initializer_list<const char*> texts) {
  WeightList weights;
  for (const char* text : texts) weights.push_back(term(text));
  return weights;
}

// Drives the scorer document by document. Each iteration builds a new heap and a new scorer, so no
// threshold or position carries over between iterations.
void run_scorer(benchmark::State& state, const Weight& weight, bool pruning) {
  const SegmentReader& segment = *fixture().segment;
  for (auto _ : state) {
    TopTen top(pruning);
    auto supplier = std::move(weight.scorer(segment)).value();
    // An empty supplier leaves the iteration with an empty heap and no documents scored.
    if (!supplier) continue;
    auto scorer = supplier->get();
    float given = 0;
    // The scorer already stands on its first match, so doc() is read before any next().
    for (uint32_t doc = scorer->doc(); doc != NO_MORE_DOCS; doc = scorer->next()) {
      top.collect(doc, scorer->score());
      const float threshold = top.min_competitive_score();
      // The threshold is passed on only when it rises; as the lowest score grows 0 → 1.2 → 1.5,
      // the scorer gets two calls. Without pruning the threshold stays 0 and no call is made.
      if (threshold > given) scorer->set_min_competitive_score(given = threshold);
    }
    benchmark::DoNotOptimize(top);
  }
  // Counts every document of the segment whatever the query matched, so items/s is segment
  // documents per second of query time.
  state.SetItemsProcessed(state.iterations() * segment.doc_count());
}

// The same TopTen is handed to the weight's collect_all, with 0 as its last argument, so the
// collector's threshold is available to the bulk path as well.
void run_collect_all(benchmark::State& state, const Weight& weight, bool pruning) {
  const SegmentReader& segment = *fixture().segment;
  for (auto _ : state) {
    TopTen top(pruning);
    auto fed = weight.collect_all(segment, top, 0);
    // Any error, or an empty optional from collect_all, marks the benchmark as failed instead of
    // timing no work.
    if (!fed.ok() || !fed->has_value()) state.SkipWithError("collect_all declined");
    benchmark::DoNotOptimize(top);
  }
  state.SetItemsProcessed(state.iterations() * segment.doc_count());
}

void BM_Term(benchmark::State& state) { run_collect_all(state, *term("library"), false); }
BENCHMARK(BM_Term)->Unit(benchmark::kMicrosecond);

void BM_TermScorer(benchmark::State& state) { run_scorer(state, *term("library"), false); }
BENCHMARK(BM_TermScorer)->Unit(benchmark::kMicrosecond);

void BM_Should2MaxScore(benchmark::State& state) {
  // state.range(0) is the pruning argument: 1 reports the top-10 threshold and 0 runs exact.
  run_scorer(state, BoolWeight({}, terms({"python", "library"}), {}, {}), state.range(0) != 0);
}
BENCHMARK(BM_Should2MaxScore)->Arg(1)->Arg(0)->ArgName("pruning")->Unit(benchmark::kMicrosecond);

void BM_Should2Bulk(benchmark::State& state) {
  run_collect_all(state, BoolWeight({}, terms({"python", "library"}), {}, {}), state.range(0) != 0);
}
BENCHMARK(BM_Should2Bulk)->Arg(1)->Arg(0)->ArgName("pruning")->Unit(benchmark::kMicrosecond);

void BM_Should4MaxScore(benchmark::State& state) {
  run_scorer(state, BoolWeight({}, terms({"python", "library", "data", "tools"}), {}, {}),
             state.range(0) != 0);
}
BENCHMARK(BM_Should4MaxScore)->Arg(1)->Arg(0)->ArgName("pruning")->Unit(benchmark::kMicrosecond);

void BM_Should4Bulk(benchmark::State& state) {
  run_collect_all(state, BoolWeight({}, terms({"python", "library", "data", "tools"}), {}, {}),
                  state.range(0) != 0);
}
BENCHMARK(BM_Should4Bulk)->Arg(1)->Arg(0)->ArgName("pruning")->Unit(benchmark::kMicrosecond);

void BM_Must2(benchmark::State& state) {
  // Always exact: the collector reports no threshold.
  run_scorer(state, BoolWeight(terms({"python", "library"}), {}, {}, {}), false);
}
BENCHMARK(BM_Must2)->Unit(benchmark::kMicrosecond);

void BM_Must2Bulk(benchmark::State& state) {
  run_collect_all(state, BoolWeight(terms({"python", "library"}), {}, {}, {}), false);
}
BENCHMARK(BM_Must2Bulk)->Unit(benchmark::kMicrosecond);

// Prefix "lib": every description term starting with it, one disjunction per query.
void BM_Prefix(benchmark::State& state) {
  // Parsing and weight creation happen once, before the timed loop, so only query execution is
  // measured.
  auto query = parse_query(*parse_json(R"({"prefix": {"description": "lib"}})"));
  auto weight = create_weight(*query, fixture().snapshot, false);
  run_scorer(state, **weight, false);
}
BENCHMARK(BM_Prefix)->Unit(benchmark::kMicrosecond);

// The same prefix through collect_all: its terms counted per document in one array.
void BM_PrefixBulk(benchmark::State& state) {
  auto query = parse_query(*parse_json(R"({"prefix": {"description": "lib"}})"));
  auto weight = create_weight(*query, fixture().snapshot, false);
  run_collect_all(state, **weight, false);
}
BENCHMARK(BM_PrefixBulk)->Unit(benchmark::kMicrosecond);

// Dictionary lookups: 1,024 terms spread over the description dictionary, each sought in turn
// (items/s is lookups per second).
void BM_SeekTerm(benchmark::State& state) {
  // Picking the terms and reading the dictionary happen before the timed loop, so only seek_term
  // calls are timed.
  const SegmentReader& segment = *fixture().segment;
  const uint16_t field = segment.field_id("description")->field_id;
  const InvertedIndexReader& inverted = *segment.inverted_index().value();
  const uint32_t count = *inverted.term_count(field);
  std::vector<std::string> terms;
  for (uint32_t i = 0; i < 1024; ++i) {
    // Because 7919 is odd, i * 7919 % 1024 visits each of 0..1023 exactly once but out of order;
    // the result is scaled to the term count. For example, with i = 1 and 2048 terms, 7919 % 1024
    // = 751 and 751 * 2048 / 1024 = 1502. The uint64_t keeps the product from overflowing 32 bits.
    terms.emplace_back((*inverted.term_at(field, static_cast<uint32_t>(
                                                   (uint64_t{i} * 7919 % 1024) * count / 1024)))
                           ->term);
  }
  for (auto _ : state) {
    uint64_t found = 0;
    // Counts the terms found so that the lookups are not optimised away.
    for (const std::string& term : terms) found += inverted.seek_term(field, term)->has_value();
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(terms.size()));
}
BENCHMARK(BM_SeekTerm)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kesa
