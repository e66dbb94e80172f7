// Posting list decoding: block and positional lists read end to end (postings/s), and
// advance-heavy skipping through a block list as a conjunction with a rare term does it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "kesa/segment/postings.h"

namespace kesa {
namespace {

constexpr uint32_t kDocs = 1'000'000;

// Every `gap`-th document on average, frequencies 1 to 4, a few positions each.
struct Fixture {
  std::vector<DocFreq> postings;
  std::vector<std::vector<uint32_t>> positions;
  Bytes block_list;
  Bytes positional_list;

  explicit Fixture(uint32_t gap) {
    std::mt19937 rng(42);
    for (uint32_t doc = rng() % gap; doc < kDocs; doc += 1 + rng() % (2 * gap)) {
      const uint32_t freq = 1 + rng() % 4;
      postings.push_back({doc, freq});
      std::vector<uint32_t> p;
      uint32_t at = rng() % 20;
      for (uint32_t i = 0; i < freq; ++i) p.push_back(at += 1 + rng() % 30);
      positions.push_back(std::move(p));
    }
    std::vector<DocPositions> docs;
    for (size_t i = 0; i < postings.size(); ++i) docs.push_back({postings[i].doc, positions[i]});
    if (!encode_block_postings(postings, block_list).ok()) std::abort();
    if (!encode_positional_postings(docs, positional_list).ok()) std::abort();
  }
};

const Fixture& dense() {
  static const Fixture fixture(4);
  return fixture;
}

void BM_BlockNext(benchmark::State& state) {
  const Fixture& f = dense();
  for (auto _ : state) {
    auto cursor = BlockPostingCursor::open(f.block_list);
    uint64_t sum = 0;
    for (uint32_t d = cursor->next(); d != NO_MORE_DOCS; d = cursor->next()) sum += cursor->freq();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(f.postings.size()));
}
BENCHMARK(BM_BlockNext);

void BM_PositionalNext(benchmark::State& state) {
  const Fixture& f = dense();
  for (auto _ : state) {
    auto cursor = PositionalPostingCursor::open(f.positional_list);
    uint64_t sum = 0;
    for (uint32_t d = cursor->next(); d != NO_MORE_DOCS; d = cursor->next()) sum += cursor->freq();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(f.postings.size()));
}
BENCHMARK(BM_PositionalNext);

void BM_PositionalNextWithPositions(benchmark::State& state) {
  const Fixture& f = dense();
  for (auto _ : state) {
    auto cursor = PositionalPostingCursor::open(f.positional_list);
    uint64_t sum = 0;
    for (uint32_t d = cursor->next(); d != NO_MORE_DOCS; d = cursor->next()) {
      for (uint32_t p : cursor->positions()) sum += p;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(f.postings.size()));
}
BENCHMARK(BM_PositionalNextWithPositions);

// A text-like positional list: most documents hold the term once, a few many times, and
// position deltas take one or two bytes at random.
const Bytes& text_like_list() {
  static const Bytes list = [] {
    std::mt19937 rng(7);
    std::vector<DocPositions> docs;
    for (uint32_t doc = rng() % 8; doc < kDocs; doc += 1 + rng() % 16) {
      const uint32_t roll = rng() % 100;
      const uint32_t freq = roll < 75 ? 1 : roll < 92 ? 2 : roll < 98 ? 3 + rng() % 4 : 8 + rng() % 40;
      std::vector<uint32_t> p;
      uint32_t at = rng() % 60;
      for (uint32_t i = 0; i < freq; ++i) p.push_back(at += 1 + rng() % 200);
      docs.push_back({doc, std::move(p)});
    }
    Bytes out;
    if (!encode_positional_postings(docs, out).ok()) std::abort();
    return out;
  }();
  return list;
}

// Runs of documents as a term query's bulk path takes them.
void BM_PositionalNextBatch(benchmark::State& state) {
  const Bytes& list = text_like_list();
  uint32_t docs[128];
  uint32_t freqs[128];
  int64_t items = 0;
  for (auto _ : state) {
    auto cursor = PositionalPostingCursor::open(list);
    uint64_t sum = 0;
    for (size_t n; (n = cursor->next_batch(docs, freqs, 128)) > 0;) {
      for (size_t i = 0; i < n; ++i) sum += freqs[i];
      items += static_cast<int64_t>(n);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(items);
}
BENCHMARK(BM_PositionalNextBatch);

// A conjunction's second list matched against runs of 128 candidates from a rarer list, one
// candidate every `gap` documents on average: the cursor walks every record in between. Items
// are the records walked over.
void BM_PositionalMatchBatch(benchmark::State& state) {
  const Bytes& list = text_like_list();
  const uint32_t gap = static_cast<uint32_t>(state.range(0));
  std::vector<uint32_t> targets;
  std::mt19937 rng(11);
  for (uint32_t doc = rng() % gap; doc < kDocs; doc += 1 + rng() % (2 * gap)) targets.push_back(doc);
  uint32_t freqs[128];
  uint8_t present[128];
  const int64_t records = PositionalPostingCursor::open(list)->doc_freq();
  for (auto _ : state) {
    auto cursor = PositionalPostingCursor::open(list);
    uint64_t found = 0;
    for (size_t at = 0; at < targets.size(); at += 128) {
      const size_t n = std::min<size_t>(128, targets.size() - at);
      const bool more = cursor->match_batch(targets.data() + at, n, freqs, present);
      for (size_t i = 0; i < n; ++i) found += present[i];
      if (!more) break;
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * records);
}
BENCHMARK(BM_PositionalMatchBatch)->Arg(12)->Arg(200);

// Advances to targets `stride` documents apart: large strides skip whole blocks.
template <typename Cursor>
void advance_by(benchmark::State& state, const Bytes& list) {
  const uint32_t stride = static_cast<uint32_t>(state.range(0));
  int64_t calls = 0;
  for (auto _ : state) {
    auto cursor = Cursor::open(list);
    uint64_t sum = 0;
    for (uint32_t target = 0; target < kDocs; target += stride) {
      const uint32_t d = cursor->advance(target);
      if (d == NO_MORE_DOCS) break;
      sum += d;
      ++calls;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(calls);
}

void BM_BlockAdvance(benchmark::State& state) {
  advance_by<BlockPostingCursor>(state, dense().block_list);
}
BENCHMARK(BM_BlockAdvance)->Arg(16)->Arg(1000)->Arg(20000);

void BM_PositionalAdvance(benchmark::State& state) {
  advance_by<PositionalPostingCursor>(state, dense().positional_list);
}
BENCHMARK(BM_PositionalAdvance)->Arg(16)->Arg(1000)->Arg(20000);

}  // namespace
}  // namespace kesa
