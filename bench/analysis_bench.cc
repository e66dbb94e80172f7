// Throughput of the "standard" and "stop" analyzers over real text: the "description" fields of
// the Debian package corpus (see corpus.h).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "corpus.h"
#include "kesa/analysis/registry.h"

namespace kesa {
namespace {

// Keeps only documents whose "description" is a string; the result is empty when the corpus is.
std::vector<std::string> load_descriptions() {
  std::vector<std::string> descriptions;
  for (const Value& document : bench::corpus()) {
    if (const Value* description = document.find("description");
        description != nullptr && description->is_string()) {
      descriptions.push_back(description->as_string());
    }
  }
  return descriptions;
}

const std::vector<std::string>& descriptions() {
  // Loaded on the first call, outside any timed loop, and shared by both benchmarks.
  static const std::vector<std::string> texts = load_descriptions();
  return texts;
}

void analyze_corpus(benchmark::State& state, const char* analyzer_name) {
  const auto& texts = descriptions();
  // Without a corpus the benchmark reports an error instead of timing an empty loop.
  if (texts.empty()) {
    state.SkipWithError("no corpus: set KESA_BENCH_CORPUS to a JSON-lines file (.xz allowed)");
    return;
  }
  AnalyzerRegistry registry;
  const Analyzer& analyzer = registry.get(analyzer_name);
  size_t bytes = 0;
  // The byte total of one pass, computed once and multiplied by the iteration count at the end.
  for (const auto& text : texts) bytes += text.size();
  // One token list reused for every text.
  TokenList tokens;
  size_t token_count = 0;
  for (auto _ : state) {
    for (const auto& text : texts) {
      analyzer.analyze(text, tokens);
      token_count += tokens.size();
      benchmark::DoNotOptimize(tokens.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
  // kIsRate divides the total token count by the elapsed time.
  state.counters["tokens/s"] =
      benchmark::Counter(static_cast<double>(token_count), benchmark::Counter::kIsRate);
  state.counters["docs"] = static_cast<double>(texts.size());
}

BENCHMARK_CAPTURE(analyze_corpus, standard, "standard")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(analyze_corpus, stop, "stop")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kesa
