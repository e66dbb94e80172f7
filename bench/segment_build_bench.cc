// Segment building over the Debian package corpus (see corpus.h): documents/s and MB/s of JSON
// source for the whole add_document + finish path, with a mapping like the demo's.
#include <benchmark/benchmark.h>

#include "corpus.h"
#include "kesa/mapping/mapping.h"
#include "kesa/segment/builder.h"

namespace kesa {
namespace {

void build_segment(benchmark::State& state) {
  const auto& documents = bench::corpus();
  if (documents.empty()) {
    state.SkipWithError("no corpus: set KESA_BENCH_CORPUS to a JSON-lines file (.xz allowed)");
    return;
  }
  const size_t count = std::min<size_t>(documents.size(), static_cast<size_t>(state.range(0)));
  Mapping mapping = std::move(parse_mapping(*parse_json(bench::kCorpusMapping))).value();
  mapping.ensure_id_field();
  AnalyzerRegistry analyzers;
  uint64_t source_bytes = 0;
  size_t segment_bytes = 0;
  for (auto _ : state) {
    SegmentBuilder builder(1, mapping, analyzers);
    uint64_t counter = 0;
    source_bytes = 0;
    for (size_t i = 0; i < count; ++i) source_bytes += *builder.add_document(documents[i], counter);
    auto bytes = builder.finish();
    segment_bytes = bytes->size();
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(count * state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(source_bytes * state.iterations()));
  state.counters["segment_MB"] = static_cast<double>(segment_bytes) / 1e6;
  state.counters["source_MB"] = static_cast<double>(source_bytes) / 1e6;
}

BENCHMARK(build_segment)->Arg(10000)->Arg(70000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kesa
